/*
 * Refreshes the shared state in one pass. The policy check, the health request and one probe per
 * route all finish before the state's lock is taken, so readers wait only for the final write.
 */
#include "service/cycle.hpp"

#include <mutex>

#include "backend/policy.hpp"
#include "backend/transport.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "measure/probe.hpp"

namespace qv {

void cycle(const Context& ctx, State& state, const Config& config) {
  Policy policy;
  Status policyCheck = validatePolicy(ctx, config.PolicyURL, policy);

  // Only whether a JSON object came back counts; its content is not read.
  json::Value health = json::Value::object();
  Status healthCheck = getJSON(ctx, trimTrailingSlashes(config.APIOrigin) + "/health", health);

  std::vector<Probe> probes;
  probes.reserve(config.Routes.size());
  for (const Route& route : config.Routes) probes.push_back(probe(ctx, config.ProbeTarget, route));

  std::unique_lock lock(state.mu);
  // On a failed check the previous policy stays, while Healthy still turns false.
  if (policyCheck) state.Policy = policy;
  state.Healthy = policyCheck && healthCheck;
  state.Probes = std::move(probes);
  state.Updated = nowRFC3339();
}

}  // namespace qv
