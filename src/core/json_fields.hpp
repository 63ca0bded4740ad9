#pragma once
// What a record needs to declare its JSON fields, without the JSON library:
// record headers include this, and only the files that encode or decode a
// record include core/json.hpp (and with it nlohmann).
//
// A record declares its fields once, next to its definition:
//   constexpr auto jsonFields(const Route*) {
//     return std::tuple{json::field("name", &Route::Name),
//                       json::field("bind_address", &Route::BindAddress, json::omitEmpty)};
//   }
// and that one declaration drives both reading and writing.
#include <string_view>
#include <tuple>

namespace qv::json {

inline constexpr bool omitEmpty = true;

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  bool omitWhenEmpty;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, bool omitWhenEmpty = false) {
  return {key, member, omitWhenEmpty};
}

}  // namespace qv::json
