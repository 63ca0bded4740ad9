#pragma once
// What the service publishes on /health: policy, backend health, the latest
// measurements, busy destinations, decisions and capture trouble.
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "backend/policy.hpp"
#include "core/json_fields.hpp"
#include "measure/probe.hpp"

namespace qv {

struct State {
  mutable std::shared_mutex mu;  // guards every other field
  ::qv::Policy Policy;
  bool Healthy = false;
  std::optional<std::vector<Probe>> Probes;  // none until the first write
  std::string Updated;
  std::string Platform;
  std::map<std::string, std::int64_t> Eligible;
  std::map<std::string, std::string> Decisions;
  std::string CaptureError;
};

constexpr auto jsonFields(const State*) {
  return std::tuple{json::field("policy", &State::Policy),
                    json::field("backend_healthy", &State::Healthy),
                    json::field("probes", &State::Probes),
                    json::field("updated_at", &State::Updated),
                    json::field("platform", &State::Platform),
                    json::field("eligible_destinations", &State::Eligible, json::omitEmpty),
                    json::field("decisions", &State::Decisions, json::omitEmpty),
                    json::field("capture_error", &State::CaptureError, json::omitEmpty)};
}

// The JSON of a consistent snapshot, followed by a line feed.
std::string stateReply(const State& s);

}  // namespace qv
