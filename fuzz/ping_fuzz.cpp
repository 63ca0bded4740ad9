// Reading the round-trip time from ping output.
#include <cmath>

#include "check.hpp"
#include "measure/probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto rtt = qv::readRTT(qv::fuzz::asText(data, size))) {
    FUZZ_CHECK(std::isfinite(*rtt));
    FUZZ_CHECK(*rtt >= 0);
  }
  return 0;
}
