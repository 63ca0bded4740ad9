#pragma once
#include "core/context.hpp"
#include "service/state.hpp"
#include "store/config.hpp"

namespace qv {

// Refreshes the policy, the backend's health and one probe per route, and
// writes the outcome into the state.
void cycle(const Context& ctx, State& state, const Config& config);

}  // namespace qv
