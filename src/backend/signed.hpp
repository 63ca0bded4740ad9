#pragma once
// Signed requests: a one-time challenge from the backend, the envelope text
// signed with the device key, and the random request identifiers.
#include <string>
#include <tuple>

#include "backend/transport.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "store/config.hpp"
#include "store/identity.hpp"

namespace qv {

struct Challenge {
  std::string ChallengeID;
  std::string Nonce;
};

constexpr auto jsonFields(const Challenge*) {
  return std::tuple{json::field("challenge_id", &Challenge::ChallengeID),
                    json::field("nonce", &Challenge::Nonce)};
}

// Asks for a fresh challenge; the request body is {} for an empty device id.
Result<Challenge> challenge(const Config& config, const std::string& deviceID);

// The exact text that is signed: {"body":…,"nonce":…,"path":…}, compact,
// keys in byte order at every level. `body` holds no "signature" key.
std::string envelopeText(const std::string& path, const std::string& nonce,
                         const json::Value& body);

// Base64 of the DER ECDSA signature over SHA-256 of the envelope text.
Result<std::string> signEnvelope(const Identity& id, const std::string& path,
                                 const std::string& nonce, const json::Value& body);

// Whether `signature` (Base64) signs the envelope under `devicePublic`
// (Base64 PKIX DER), as the backend checks it.
bool verifyEnvelope(const std::string& devicePublic, const std::string& path,
                    const std::string& nonce, const json::Value& body,
                    const std::string& signature);

// A copy of `body` with "device_id", "challenge_id" (of a fresh challenge)
// and "signature" set, ready to send to `path`.
Result<json::Value> signedBody(const Config& config, const Identity& id, const std::string& path,
                               const json::Value& body);

// Sends `body` to `path` as a signed request and decodes the reply.
template <class T>
Status authenticated(const Config& config, const Identity& id, const std::string& path,
                     const json::Value& body, T& reply) {
  auto sent = signedBody(config, id, path, body);
  if (!sent) return sent.error();
  return postJSON(config.APIOrigin, path, *sent, reply);
}

// A random version-4 UUID, 36 lower-case characters.
std::string uuid4();

}  // namespace qv
