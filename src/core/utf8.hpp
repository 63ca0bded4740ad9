#pragma once
// Minimal UTF-8 decoding shared by the JSON writer and the text helpers.
#include <cstddef>
#include <string_view>

namespace qv::utf8 {

struct Decoded {
  char32_t rune;      // U+FFFD when invalid
  std::size_t width;  // bytes consumed (1 for an invalid byte)
  bool valid;
};

// Decodes the rune at s[i]; s must be non-empty at i.
Decoded decode(std::string_view s, std::size_t i);
// Decodes the rune that ends at s[end-1]; end > 0.
Decoded decodeLast(std::string_view s, std::size_t end);
void append(std::string& out, char32_t r);

}  // namespace qv::utf8
