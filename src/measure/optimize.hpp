#pragma once
// Measures every configured route to one destination and leaves the fastest
// one in place.
#include <string>
#include <vector>

#include "core/context.hpp"
#include "measure/probe.hpp"
#include "store/config.hpp"

namespace qv {

struct Optimization {
  Route selected;             // empty when no route won
  std::vector<Probe> probes;  // one per configured route, in configuration order
  Status status;
};

Optimization optimize(const Context& ctx, const std::string& destination, const Config& config);

}  // namespace qv
