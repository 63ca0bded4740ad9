#pragma once
// The selector policy: the one route-selection scheme the client follows.
#include <cstdint>
#include <string>
#include <tuple>

#include "core/context.hpp"
#include "core/json_fields.hpp"

namespace qv {

struct Policy {
  std::string ID;
  std::int64_t Version = 0;
  bool Locked = false;
};

constexpr auto jsonFields(const Policy*) {
  return std::tuple{json::field("id", &Policy::ID), json::field("version", &Policy::Version),
                    json::field("locked", &Policy::Locked)};
}

// Fetches and checks the policy document. `out` is filled in every case: the
// accepted values, the values received on a mismatch, or whatever part was
// read before a failure.
Status validatePolicy(const Context& ctx, const std::string& url, Policy& out);

}  // namespace qv
