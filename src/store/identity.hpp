#pragma once
// The device identity in identity.json: the ECDSA P-256 signing key, the
// WireGuard (X25519) key and the identifiers the backend assigned.
#include <string>
#include <tuple>

#include "core/json_fields.hpp"
#include "core/result.hpp"
#include "platform/crypto.hpp"

namespace qv {

struct Identity {
  std::string DevicePrivate;  // PKCS#8 DER, Base64
  std::string WGPrivate;      // 32 raw X25519 bytes, Base64
  std::string DeviceID;       // empty: not enrolled
  std::string CustomerID;

  // Derived afresh on every call; nothing is cached.
  Result<platform::PrivateKey> signingKey() const;
  // Base64 of the PKIX SubjectPublicKeyInfo DER of the signing key.
  Result<std::string> devicePublic() const;
  // Base64 of the 32-byte X25519 public key.
  Result<std::string> wgPublic() const;
};

constexpr auto jsonFields(const Identity*) {
  return std::tuple{json::field("device_private", &Identity::DevicePrivate),
                    json::field("wireguard_private", &Identity::WGPrivate),
                    json::field("device_id", &Identity::DeviceID, json::omitEmpty),
                    json::field("customer_id", &Identity::CustomerID, json::omitEmpty)};
}

inline const char* const kInvalidIdentityKey = "chave de identidade inválida";
inline const char* const kInvalidWireGuardKey = "chave WireGuard inválida";

// Whether the WireGuard key is one: the Base64 of exactly 32 bytes, written
// as the encoder writes it. It goes into tunnel files as it stands.
bool validWireGuardKey(const Identity& id);

std::string identityPath();
// The stored identity, or a new one (written at once) when none is usable.
Result<Identity> loadOrCreateIdentity();
// Replaces identity.json atomically; its directory must exist.
Status saveIdentity(const Identity& id);

}  // namespace qv
