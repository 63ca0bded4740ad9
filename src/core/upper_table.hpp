#pragma once
// The simple upper-case mapping of the Unicode Character Database, sorted by
// code point (generated: tools/unicode/upper_table.py).
#include <cstddef>

namespace qv::unicode {

struct UpperPair {
  char32_t from, to;
};
extern const UpperPair kUpperTable[];
extern const std::size_t kUpperTableSize;

}  // namespace qv::unicode
