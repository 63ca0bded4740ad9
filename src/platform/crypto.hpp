#pragma once
// Cryptography for the device identity and signed requests: ECDSA P-256 keys
// in PKCS#8 / PKIX DER, SHA-256, DER signatures, X25519 public keys, random
// bytes and standard Base64. Byte strings are std::string; keys are opaque.
// Nothing here formats a private key into a message.
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qv::platform {

// A parsed private key of any type; copies share the key.
class PrivateKey {
 public:
  struct Handle;
  PrivateKey() = default;
  explicit PrivateKey(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  const Handle* handle() const { return h_.get(); }

 private:
  std::shared_ptr<Handle> h_;
};

Result<PrivateKey> generateP256Key();
Result<std::string> marshalPKCS8(const PrivateKey& key);
// Any key type that PKCS#8 can hold; see isECDSAKey.
Result<PrivateKey> parsePKCS8(std::string_view der);
bool isECDSAKey(const PrivateKey& key);
// The public half as PKIX SubjectPublicKeyInfo DER.
Result<std::string> marshalPKIXPublic(const PrivateKey& key);

std::string sha256(std::string_view data);
// ECDSA signature of a precomputed digest, as the DER sequence of r and s.
Result<std::string> signDigest(const PrivateKey& key, std::string_view digest);
// Whether `signature` (DER) is valid for `digest` under the PKIX DER public key.
bool verifyDigest(std::string_view pkixPublic, std::string_view digest, std::string_view signature);

// The X25519 public key (RFC 7748) of exactly 32 raw private bytes.
Result<std::string> x25519PublicKey(std::string_view privateKey);

Result<std::string> randomBytes(std::size_t n);

// Standard Base64 with padding.
std::string base64Encode(std::string_view data);
Result<std::string> base64Decode(std::string_view text);

}  // namespace qv::platform
