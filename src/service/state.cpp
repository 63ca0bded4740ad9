/*
 * Encodes the state while holding its shared lock, so a reply never shows a half-applied update.
 */
#include "service/state.hpp"

#include <mutex>

#include "core/json.hpp"

namespace qv {

std::string stateReply(const State& s) {
  std::shared_lock lock(s.mu);
  return json::encode(s) + "\n";
}

}  // namespace qv
