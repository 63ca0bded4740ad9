#include "measure/optimize.hpp"

#include "core/timefmt.hpp"
#include "routing/tunnel.hpp"

namespace qv {

namespace {

constexpr int kEchoRequests = 5;
// A mean must be strictly below this to win.
constexpr double kNoBestYet = 1e9;

// Five echo requests through the route (from its BindAddress); the mean of
// the answers, stamped after the last one.
Probe measure(const Context& ctx, const std::string& destination, const Route& route) {
  double sum = 0;
  int answered = 0;
  for (int i = 0; i < kEchoRequests; ++i) {
    Probe p = probe(ctx, destination, route);
    if (p.Success) {
      sum += p.RTTMs;
      ++answered;
    }
  }
  Probe out;
  out.Route = route.Name;
  out.At = nowRFC3339();
  if (answered == 0) {
    out.Error = "sem respostas válidas";
  } else {
    out.Success = true;
    out.RTTMs = sum / answered;
  }
  return out;
}

}  // namespace

Optimization optimize(const Context& ctx, const std::string& destination, const Config& config) {
  Optimization result;
  for (const Route& route : config.Routes) tunnelDown(ctx, route);

  const Route* best = nullptr;
  double bestTime = kNoBestYet;
  for (const Route& route : config.Routes) {
    if (Status up = tunnelUp(ctx, route); !up) {
      // Left as the failed installation left it: nothing of ours to take down.
      result.probes.push_back(Probe{route.Name, 0, false, nowRFC3339(), up.error().text});
      continue;
    }
    Probe p = measure(ctx, destination, route);
    // Strict: on equal means the earlier route keeps its place.
    if (p.Success && p.RTTMs < bestTime) {
      best = &route;
      bestTime = p.RTTMs;
    }
    result.probes.push_back(std::move(p));
    // At most one tunnel of this run is installed at a time, the winner's included.
    tunnelDown(ctx, route);
  }

  if (!best) {
    result.status = Error{"nenhuma rota respondeu"};
    return result;
  }
  result.selected = *best;
  result.status = tunnelUp(ctx, *best);
  return result;
}

}  // namespace qv
