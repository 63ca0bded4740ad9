#pragma once
// The few DER structures the identity needs, for crypto libraries that do not
// encode them (libgcrypt): PKCS#8 and PKIX SubjectPublicKeyInfo for ECDSA
// P-256 keys, and ECDSA-Sig-Value. Strict DER only: definite, minimal lengths,
// single-byte tags, minimal positive integers; anything else is refused.
// Pure byte work, so it is tested and fuzzed on every build.
#include <optional>
#include <string>
#include <string_view>

namespace qv::der {

// A P-256 key as raw bytes: d is the 32-byte scalar, q the 65-byte
// uncompressed point (04 || X || Y); q may be empty when the key leaves it out.
struct EcKey {
  std::string d;
  std::string q;
};

// What a PKCS#8 PrivateKeyInfo holds: a P-256 key, or another key type that
// is kept opaque (isP256 false).
struct PrivateKeyInfo {
  bool isP256 = false;
  EcKey ec;
};

std::string encodeP256PKCS8(const EcKey& key);
std::optional<PrivateKeyInfo> parsePKCS8(std::string_view der);

std::string encodeP256SPKI(std::string_view q);
// The uncompressed point of a P-256 SubjectPublicKeyInfo; nothing for other keys.
std::optional<std::string> parseP256SPKI(std::string_view der);

// r and s as unsigned big-endian bytes (any length, leading zeros allowed).
std::string encodeEcdsaSig(std::string_view r, std::string_view s);
struct EcdsaSig {
  std::string r, s;  // unsigned big-endian, without a sign byte
};
std::optional<EcdsaSig> parseEcdsaSig(std::string_view der);

}  // namespace qv::der
