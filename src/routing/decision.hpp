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

}  // namespace qv
