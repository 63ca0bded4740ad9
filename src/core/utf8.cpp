/*
 * Decodes and encodes single UTF-8 code points, rejecting overlong forms, surrogates and values
 * past U+10FFFF. An invalid byte comes back as U+FFFD of width one, so a caller can step over it
 * and go on.
 */
#include "core/utf8.hpp"

#include <string>

namespace qv::utf8 {

Decoded decode(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  std::size_t n;
  char32_t r, min;
  // Lead bytes C0, C1 and F5 upward could only start overlong or out-of-range sequences, so they
  // fall to the invalid branch.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; r = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; r = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; r = c & 0x07; min = 0x10000; }
  else return {0xFFFD, 1, false};
  if (i + n > s.size()) return {0xFFFD, 1, false};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0xFFFD, 1, false};
    r = (r << 6) | (b(k) & 0x3F);
  }
  // min catches overlong forms that the lead byte ranges let through: E0 80 80 decodes to 0, which
  // is below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1, false};
  return {r, n, true};
}

Decoded decodeLast(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  // A rune is at most four bytes; walk back over continuation bytes.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  // Decoding within s[0, end) keeps decode from reading past end. The rune must end exactly there,
  // so a stray continuation byte comes back as one invalid byte.
  Decoded d = decode(s.substr(0, end), start);
  if (d.valid && start + d.width == end) return d;
  return {0xFFFD, 1, false};
}

// Picks the shortest form by value: U+00E9 gives C3 A9.
void append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace qv::utf8
