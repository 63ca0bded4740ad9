/*
 * String helpers for display and comparison: UTF-8-aware trimming and upper-casing, escaping of
 * control and invisible characters for messages, ASCII-only case folding and search, %g-style
 * number text, and argument joining. The UTF-8 helpers walk the text one decoded rune at a time,
 * and bytes that are not valid UTF-8 are copied or escaped rather than dropped.
 */
#include "core/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/upper_table.hpp"
#include "core/utf8.hpp"

namespace qv {

namespace {

// The set is ASCII white space plus NEL, NBSP, U+1680, U+2000 to U+200A, the line and paragraph
// separators, U+202F, U+205F and U+3000.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Runes that a quoted value shows as an escape although they are valid.
bool isNonPrintable(char32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
         r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0x1680;
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Trimming stops at the first invalid byte from either end, so such bytes are kept. An input made
// only of space gives "".
std::string trimSpace(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    auto d = utf8::decode(s, begin);
    if (!d.valid || !isSpaceRune(d.rune)) break;
    begin += d.width;
  }
  while (end > begin) {
    auto d = utf8::decodeLast(s, end);
    if (!d.valid || !isSpaceRune(d.rune)) break;
    end -= d.width;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* table = unicode::kUpperTable;
  const auto* end = table + unicode::kUpperTableSize;
  for (std::size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::decode(s, i);
    if (!d.valid) {
      out.append(s.substr(i, d.width));
    } else {
      // lower_bound needs kUpperTable sorted by from. A rune that has no entry, and any invalid
      // byte, is copied unchanged.
      auto it = std::lower_bound(table, end, d.rune, [](const unicode::UpperPair& p, char32_t r) { return p.from < r; });
      utf8::append(out, it != end && it->from == d.rune ? it->to : d.rune);
    }
    i += d.width;
  }
  return out;
}

std::string visibleControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::decode(s, i);
    // Treating an invalid byte as a space makes it count as printable, so it is copied raw.
    char32_t r = d.valid ? d.rune : 0x20;  // bytes that are not UTF-8 pass as they are
    bool control = (r < 0x20 && r != '\t' && r != '\n') || (r >= 0x7F && r <= 0x9F);
    if (!control) {
      out.append(s.substr(i, d.width));
    } else if (r == '\r') {
      out += "\\r";
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, r < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(r));
      out += escape;
    }
    i += d.width;
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

std::string_view::size_type findFoldASCII(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  // The scan tries every start offset and returns the first match. An empty needle matches at 0.
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (equalFoldASCII(hay.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

// substr clamps its length, so a prefix longer than s simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s, i);
    char32_t r = d.rune;
    if (!d.valid) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r < 0x80) {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          out += "\\x";
          out += hex[r >> 4];
          out += hex[r & 15];
      }
    } else if (isNonPrintable(r)) {
      char buf[12];
      std::snprintf(buf, sizeof buf, r < 0x10000 ? "\\u%04x" : "\\U%08x", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out += '"';
  return out;
}

std::string formatShortestG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  // The exponent is read from the shortest scientific form. 1e6 has exponent 6 and stays "1e+06",
  // 123456 has exponent 5 and becomes "123456", and 0.0001 has exponent -4 and becomes "0.0001".
  int exp = std::atoi(s.c_str() + s.find('e') + 1);
  if (exp < -4 || exp >= 6) return s;  // to_chars already writes at least two exponent digits
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

// Arguments are joined with single spaces, with no quoting.
std::string joinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace qv
