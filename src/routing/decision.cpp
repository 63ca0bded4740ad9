#include "routing/decision.hpp"

#include "core/timefmt.hpp"
#include "routing/assignments.hpp"
#include "routing/release_queue.hpp"
#include "routing/tunnel.hpp"

namespace qv {

namespace {

// A tunnel must beat an answering direct path by at least this much.
constexpr double kMarginMs = 3;

bool eligible(const Route& route) {
  return !route.ConfigPath.empty() && !route.PeerPublic.empty();
}

Probe failureRecord(const Route& route, const Error& err) {
  return Probe{route.Name, 0, false, nowRFC3339(), err.text};
}

}  // namespace

Decision automaticDecision(const Context& ctx, const std::string& destination,
                           const Config& config) {
  RouteAssignments& registry = routeAssignments();
  std::lock_guard lock(registry.mu);
  // A release still owed to this destination fell due before this decision.
  releaseQueue().settle(destination);

  // The direct measurement must not follow a host route left from earlier.
  (void)removeHostRoute(destination);
  const Route direct = directRoute();
  Probe directProbe = fiveProbes(ctx, destination, direct);
  Decision out;
  out.probes.push_back(directProbe);
  const Route* winner = &direct;
  double best = directProbe.Success ? directProbe.RTTMs : kNoAnswerMs;

  for (const Route& route : config.Routes) {
    if (!eligible(route)) continue;
    registry.byRoute.try_emplace(route.Name);
    if (Status up = tunnelUp(ctx, route); !up) {
      out.probes.push_back(failureRecord(route, up.error()));
      continue;
    }
    if (Status allowed = applyAllowed(route, destination); !allowed) {
      out.probes.push_back(failureRecord(route, allowed.error()));
      continue;
    }
    if (Status added = addHostRoute(route, destination); !added) {
      out.probes.push_back(failureRecord(route, added.error()));
      (void)applyAllowed(route, "");
      continue;
    }
    Probe p = fiveProbes(ctx, destination, route);
    out.probes.push_back(p);
    // Undo the trial before the next one, so that each tunnel is measured alone.
    (void)removeHostRoute(destination);
    (void)applyAllowed(route, "");
    // Strict: on equal means the earlier route keeps its place.
    if (p.Success && best > p.RTTMs) {
      winner = &route;
      best = p.RTTMs;
    }
  }

  if (best == kNoAnswerMs) {
    out.status = Error{"nenhuma rota respondeu"};
    return out;
  }
  if (directProbe.Success && !winner->ConfigPath.empty() && best > directProbe.RTTMs - kMarginMs)
    winner = &direct;
  if (winner->ConfigPath.empty()) {
    // Nothing to change: the host route is gone and every trial was undone.
    out.best = *winner;
    return out;
  }

  registry.byRoute[winner->Name].insert(destination);
  // A failed commit leaves the destination registered until its release, so
  // that later lists of this peer keep it.
  if (Status allowed = applyAllowed(*winner, ""); !allowed) {
    out.status = allowed.error();
    return out;
  }
  if (Status added = addHostRoute(*winner, destination); !added) {
    out.status = added.error();
    return out;
  }
  out.best = *winner;
  return out;
}

void releaseAutomatic(const std::string& destination, const Config& config) {
  std::lock_guard lock(routeAssignments().mu);
  releaseHeld(destination, config);
}

void releaseHeld(const std::string& destination, const Config& config) {
  auto& byRoute = routeAssignments().byRoute;
  (void)removeHostRoute(destination);
  for (const Route& route : config.Routes) {
    auto it = byRoute.find(route.Name);
    if (it == byRoute.end()) continue;
    it->second.erase(destination);
    (void)applyAllowed(route, "");
  }
}

void decisionWorker(const std::string& destination, std::shared_ptr<std::mutex> operationLock,
                    const std::string& configPath, const Context& ctx,
                    std::shared_ptr<Channel<DecisionResult>> decisionResults) {
  // Held until the result is handed over, so that decisions, activations and
  // manual optimisations run one after another.
  std::lock_guard lock(*operationLock);
  DecisionResult result;
  result.destination = destination;
  if (auto config = loadConfig(configPath); !config) {
    result.err = config.error();
  } else {
    Decision d = automaticDecision(ctx, destination, *config);
    result.best = std::move(d.best);
    result.probes = std::move(d.probes);
    if (!d.status) result.err = d.status.error();
  }
  decisionResults->send(std::move(result));
}

}  // namespace qv
