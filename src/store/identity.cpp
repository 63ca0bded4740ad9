/*
 * Loads or creates the device identity and derives its public keys. loadOrCreateIdentity reuses
 * identity.json only when it decodes and both private keys are present. Otherwise it draws a fresh
 * P-256 key and 32 random WireGuard bytes, creates the data directory and saves the file before
 * returning. The public-key accessors decode the stored Base64 on each call, so a bad field shows
 * up as an error there, not at load.
 */
#include "store/identity.hpp"

#include "core/json.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "store/datadir.hpp"

namespace qv {

Result<platform::PrivateKey> Identity::signingKey() const {
  auto der = platform::base64Decode(DevicePrivate);
  if (!der) return der.error();
  auto key = platform::parsePKCS8(*der);
  if (!key) return key.error();
  // A PKCS#8 key of another algorithm parses but is refused here.
  if (!platform::isECDSAKey(*key)) return Error{kInvalidIdentityKey};
  return key;
}

Result<std::string> Identity::devicePublic() const {
  auto key = signingKey();
  if (!key) return key.error();
  auto der = platform::marshalPKIXPublic(*key);
  if (!der) return der.error();
  return platform::base64Encode(*der);
}

Result<std::string> Identity::wgPublic() const {
  auto priv = platform::base64Decode(WGPrivate);
  if (!priv) return priv.error();
  auto pub = platform::x25519PublicKey(*priv);
  if (!pub) return pub.error();
  return platform::base64Encode(*pub);
}

std::string identityPath() {
  return platform::joinPath({dataDir(), "identity.json"});
}

Result<Identity> loadOrCreateIdentity() {
  if (auto text = platform::readFile(identityPath())) {
    Identity id;
    // An unreadable, undecodable or partial file falls through to a new identity, which then
    // replaces the file.
    if (json::decode(*text, id) && !id.DevicePrivate.empty() && !id.WGPrivate.empty()) return id;
  }
  auto key = platform::generateP256Key();
  if (!key) return key.error();
  auto pkcs8 = platform::marshalPKCS8(*key);
  if (!pkcs8) return pkcs8.error();
  // Stored as drawn; X25519 clamps the scalar where the key is used.
  auto wg = platform::randomBytes(32);
  if (!wg) return wg.error();
  Identity id;
  id.DevicePrivate = platform::base64Encode(*pkcs8);
  id.WGPrivate = platform::base64Encode(*wg);
  if (auto st = platform::makeDirs(dataDir()); !st) return st.error();
  if (auto st = saveIdentity(id); !st) return st.error();
  return id;
}

Status saveIdentity(const Identity& id) {
  return platform::writeFileAtomic(identityPath(), json::encodeIndented(id) + "\n");
}

bool validWireGuardKey(const Identity& id) {
  auto raw = platform::base64Decode(id.WGPrivate);
  // Re-encoding must give back the stored text exactly, which rejects Base64 that decodes to 32
  // bytes but is not written as the encoder writes it.
  return raw && raw->size() == 32 && platform::base64Encode(*raw) == id.WGPrivate;
}

}  // namespace qv
