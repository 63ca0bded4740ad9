#include "measure/optimize.hpp"

#include "core/timefmt.hpp"
#include "routing/tunnel.hpp"

namespace qv {

Optimization optimize(const Context& ctx, const std::string& destination, const Config& config) {
  Optimization result;
  for (const Route& route : config.Routes) tunnelDown(ctx, route);

  const Route* best = nullptr;
  double bestTime = kNoAnswerMs;
  for (const Route& route : config.Routes) {
    if (Status up = tunnelUp(ctx, route); !up) {
      // Left as the failed installation left it: nothing of ours to take down.
      result.probes.push_back(Probe{route.Name, 0, false, nowRFC3339(), up.error().text});
      continue;
    }
    // Through the route itself (from its BindAddress), stamped after the last echo.
    Probe p = meanOfFiveProbes(ctx, destination, route);
    p.At = nowRFC3339();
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
