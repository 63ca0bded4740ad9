// The DER reader of the libgcrypt backend: PKCS#8 and PKIX keys and ECDSA
// signatures come from identity.json and the backend. Whatever parses must
// encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "platform/der.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto sig = qv::der::parseEcdsaSig(in)) FUZZ_CHECK(qv::der::encodeEcdsaSig(sig->r, sig->s) == in);
  if (auto q = qv::der::parseP256SPKI(in)) FUZZ_CHECK(qv::der::encodeP256SPKI(*q) == in);
  if (auto info = qv::der::parsePKCS8(in); info && info->isP256) {
    auto again = qv::der::parsePKCS8(qv::der::encodeP256PKCS8(info->ec));
    FUZZ_CHECK(again && again->ec.d == info->ec.d && again->ec.q == info->ec.q);
  }
  return 0;
}
