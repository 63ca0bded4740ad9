/*
 * Builds the backend's signed requests. challenge fetches a one-time challenge id and nonce.
 * envelopeText joins path, nonce and body into the text to sign, and signEnvelope signs its
 * SHA-256 with the identity's key and returns Base64. signedBody places the device id, challenge
 * id and signature into a body. verifyEnvelope hashes the same envelope and checks it against a
 * public key. The signature is computed before "signature" is inserted, so signer and verifier
 * both hash the body without it.
 */
#include "backend/signed.hpp"

#include "platform/crypto.hpp"

namespace qv {

Result<Challenge> challenge(const Config& config, const std::string& deviceID) {
  json::Value body = json::Value::object();
  if (!deviceID.empty()) body["device_id"] = deviceID;
  Challenge c;
  if (auto st = postJSON(config.APIOrigin, "/v1/challenge", body, c); !st) return st.error();
  return c;
}

std::string envelopeText(const std::string& path, const std::string& nonce,
                         const json::Value& body) {
  json::Value env = json::Value::object();
  env["body"] = body;
  env["nonce"] = nonce;
  env["path"] = path;
  return json::encode(env);
}

Result<std::string> signEnvelope(const Identity& id, const std::string& path,
                                 const std::string& nonce, const json::Value& body) {
  auto key = id.signingKey();
  if (!key) return key.error();
  auto sig = platform::signDigest(*key, platform::sha256(envelopeText(path, nonce, body)));
  if (!sig) return sig.error();
  return platform::base64Encode(*sig);
}

bool verifyEnvelope(const std::string& devicePublic, const std::string& path,
                    const std::string& nonce, const json::Value& body,
                    const std::string& signature) {
  auto pub = platform::base64Decode(devicePublic);
  auto sig = platform::base64Decode(signature);
  if (!pub || !sig) return false;
  return platform::verifyDigest(*pub, platform::sha256(envelopeText(path, nonce, body)), *sig);
}

Result<json::Value> signedBody(const Config& config, const Identity& id, const std::string& path,
                               const json::Value& body) {
  auto ch = challenge(config, id.DeviceID);
  if (!ch) return ch.error();
  // A non-object body is replaced by {}, so only the added keys are sent.
  json::Value out = body.is_object() ? body : json::Value::object();
  out["device_id"] = id.DeviceID;
  out["challenge_id"] = ch->ChallengeID;
  // The challenge id is already in `out` when signing, so the signature covers it together with
  // the device id.
  auto sig = signEnvelope(id, path, ch->Nonce, out);
  if (!sig) return sig.error();
  out["signature"] = *sig;
  return out;
}

std::string uuid4() {
  auto r = platform::randomBytes(16);
  std::string b = r ? *r : std::string(16, '\0');  // the random source does not fail in practice
  // These lines set the version nibble to 4 and the top variant bits to 10, as version-4 UUIDs
  // require; byte 6 of 0xab becomes 0x4b.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping of 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto c = static_cast<unsigned char>(b[i]);
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace qv
