#pragma once
// IPv4 addresses as the capture hands them over (host byte order), from
// octets or from the dotted text the tests read best.
#include <cstdint>
#include <cstdio>
#include <string>

namespace qv::test {

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a << 24 | b << 16 | c << 8 | d;
}

inline std::uint32_t ipv4(const std::string& dotted) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return ip(a, b, c, d);
}

}  // namespace qv::test
