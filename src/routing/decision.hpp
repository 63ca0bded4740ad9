#pragma once
// The automatic decision for one busy destination and its release.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "measure/probe.hpp"
#include "store/config.hpp"

namespace qv {

struct DecisionResult {
  std::string destination;
  Route best;                                // all empty when the decision failed
  std::optional<std::vector<Probe>> probes;  // none when the configuration could not be loaded
  std::optional<Error> err;
};

struct Decision {
  Route best;
  std::vector<Probe> probes;  // the direct path first, then each eligible route
  Status status;
};

// Measures `destination` directly and through every tunnel route and steers
// it into a tunnel at least 3 ms faster than the direct path.
Decision automaticDecision(const Context& ctx, const std::string& destination, const Config& config);

// Takes the destination's host route and allowed addresses back.
void releaseAutomatic(const std::string& destination, const Config& config);
// The same with the registry lock already held.
void releaseHeld(const std::string& destination, const Config& config);

// One decision under `operationLock`, reported as one result. Runs on the
// caller's thread (the service starts a thread per destination); the shared
// objects keep living if the service returns first.
void decisionWorker(const std::string& destination, std::shared_ptr<std::mutex> operationLock,
                    const std::string& configPath, const Context& ctx,
                    std::shared_ptr<Channel<DecisionResult>> decisionResults);

}  // namespace qv
