/*
 * Fetches the selector policy into `out` after resetting it, and accepts only that exact id,
 * version 1 and locked true.
 */
#include "backend/policy.hpp"

#include "backend/transport.hpp"

namespace qv {

Status validatePolicy(const Context& ctx, const std::string& url, Policy& out) {
  out = Policy{};
  if (auto st = getJSON(ctx, url, out); !st) return st;
  if (out.ID == "quorvex-selector-v1" && out.Version == 1 && out.Locked) return {};
  return Error{"SELECTOR_POLICY_MISMATCH"};
}

}  // namespace qv
