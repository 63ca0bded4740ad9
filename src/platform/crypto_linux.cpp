// OpenSSL 3 libcrypto.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "platform/crypto.hpp"

namespace qv::platform {

// Owns one EVP_PKEY, which is freed when the last PrivateKey sharing it goes. Copying is deleted,
// so no second Handle frees it twice.
struct PrivateKey::Handle {
  EVP_PKEY* pkey;
  explicit Handle(EVP_PKEY* k) : pkey(k) {}
  ~Handle() { EVP_PKEY_free(pkey); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

namespace {

// The library's own reason for the latest failure, after `what`.
Error sslError(const char* what) {
  // Takes the oldest code in the thread's OpenSSL error queue and clears the rest, so a later
  // failure does not report this one's reasons.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    // ERR_error_string_n cuts the text to fit the buffer, terminator included.
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error{std::move(text)};
}

// The Handle takes over k, so the caller must not free it.
PrivateKey wrap(EVP_PKEY* k) {
  return PrivateKey(std::make_shared<PrivateKey::Handle>(k));
}

// Null for a default-constructed key. Marshalling and signing turn that into a "no key" error, and
// isECDSAKey turns it into false.
EVP_PKEY* raw(const PrivateKey& key) {
  return key.handle() ? key.handle()->pkey : nullptr;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<PrivateKey> generateP256Key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) return sslError("ecdsa: key generation failed");
  return wrap(k);
}

Result<std::string> marshalPKCS8(const PrivateKey& key) {
  if (!raw(key)) return Error{"pkcs8: no key"};
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(raw(key));
  if (!info) return sslError("pkcs8: encoding failed");
  unsigned char* der = nullptr;
  // With der null, i2d allocates the buffer and returns its length, or a value of zero or less on
  // failure.
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return sslError("pkcs8: encoding failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  // The buffer holds the private key, so it is wiped before it is freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return out;
}

Result<PrivateKey> parsePKCS8(std::string_view der) {
  const unsigned char* p = bytes(der);
  // d2i reads one structure from the front and moves p past it.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return sslError("pkcs8: malformed private key");
  EVP_PKEY* k = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  // Any key type OpenSSL can build from PKCS#8 is accepted; isECDSAKey tells an EC key apart.
  if (!k) return sslError("pkcs8: unsupported private key");
  return wrap(k);
}

bool isECDSAKey(const PrivateKey& key) {
  return raw(key) && EVP_PKEY_get_base_id(raw(key)) == EVP_PKEY_EC;
}

Result<std::string> marshalPKIXPublic(const PrivateKey& key) {
  if (!raw(key)) return Error{"pkix: no key"};
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(raw(key), &der);
  if (n <= 0) return sslError("pkix: encoding failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // For SHA-256, n comes back as 32.
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

Result<std::string> signDigest(const PrivateKey& key, std::string_view digest) {
  if (!raw(key)) return Error{"ecdsa: no key"};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(raw(key), nullptr);
  if (!ctx) return sslError("ecdsa: signing failed");
  std::string sig;
  std::size_t n = 0;
  // A first sign call with no buffer reports the largest signature size. The second call writes
  // the DER signature, and the resize to n keeps only its real length, which varies from one
  // signature to the next. The digest is signed as given and is not hashed again.
  bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
            EVP_PKEY_sign(ctx, nullptr, &n, bytes(digest), digest.size()) == 1;
  if (ok) {
    sig.resize(n);
    ok = EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n, bytes(digest),
                       digest.size()) == 1;
    sig.resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return sslError("ecdsa: signing failed");
  return sig;
}

bool verifyDigest(std::string_view pkixPublic, std::string_view digest,
                  std::string_view signature) {
  const unsigned char* p = bytes(pkixPublic);
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(pkixPublic.size()));
  // A malformed key gives false, with the error queue cleared, as on every return here.
  if (!pub) {
    ERR_clear_error();
    return false;
  }
  bool ok = false;
  // Keys of other types are not tried, so ok stays false.
  if (EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    ok =
        ctx && EVP_PKEY_verify_init(ctx) == 1 &&
        EVP_PKEY_verify(ctx, bytes(signature), signature.size(), bytes(digest), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(pub);
  ERR_clear_error();
  return ok;
}

Result<std::string> x25519PublicKey(std::string_view privateKey) {
  if (privateKey.size() != 32) return Error{"x25519: invalid private key size"};
  // The 32 bytes are taken as a raw X25519 private key, and OpenSSL derives the public key from
  // it.
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), 32);
  if (!k) return sslError("x25519: invalid private key");
  std::string pub(32, '\0');
  std::size_t n = pub.size();
  bool ok = EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &n) == 1;
  EVP_PKEY_free(k);
  if (!ok || n != 32) return sslError("x25519: public key computation failed");
  return pub;
}

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // An n of zero returns an empty string without calling the generator.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return sslError("random source failed");
  return out;
}

}  // namespace qv::platform
