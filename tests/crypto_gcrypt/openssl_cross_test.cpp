// The libgcrypt backend checked by OpenSSL: keys it writes are read by
// OpenSSL, its signatures verify there, and OpenSSL's keys and signatures are
// taken and verified by it. (This program links the libgcrypt backend; OpenSSL
// is called directly.)
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <memory>

#include "platform/crypto.hpp"

namespace qv::platform {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Lets OpenSSL read a string's bytes in place, with no copy, so the pointer is only good while
// that string lives.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Reads DER PKCS#8 into an OpenSSL key, or gives an empty Pkey when OpenSSL cannot parse the bytes
// or convert the key inside them.
Pkey opensslPKCS8(std::string_view der) {
  const unsigned char* p = bytes(der);
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  // The key info is freed whether or not it converted; the returned key is owned by the Pkey
  // alone.
  EVP_PKEY* k = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  return Pkey(k, EVP_PKEY_free);
}

// Signs a digest in two calls: the first, with no buffer, sets n to the largest signature size;
// the second writes the signature and sets n to its real length.
std::string opensslSign(EVP_PKEY* key, std::string_view digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::size_t n = 0;
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_sign(ctx, nullptr, &n, bytes(digest), digest.size());
  std::string sig(n, '\0');
  EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n, bytes(digest), digest.size());
  EVP_PKEY_CTX_free(ctx);
  // ECDSA signatures in DER vary in length, so the string is cut to what was written.
  sig.resize(n);
  return sig;
}

// Public key bytes that OpenSSL cannot read as SubjectPublicKeyInfo count as not verified, as does
// any verify result other than exactly 1.
bool opensslVerify(std::string_view pkix, std::string_view digest, std::string_view sig) {
  const unsigned char* p = bytes(pkix);
  Pkey pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(pkix.size())), EVP_PKEY_free);
  if (!pub) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub.get(), nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_verify(ctx, bytes(sig), sig.size(), bytes(digest), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Given a null pointer, the i2d function allocates the output itself, so its bytes are copied out
// before OPENSSL_free releases them.
std::string opensslDer(int (*i2d)(const EVP_PKEY*, unsigned char**), EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string opensslPKCS8Of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

// Eight rounds, each with a new key and a different digest, so a pass does not rest on one lucky
// key.
TEST(GcryptAgainstOpenSSL, OurKeysAndSignaturesReadAndVerifyThere) {
  for (int round = 0; round < 8; ++round) {
    auto key = generateP256Key();
    ASSERT_TRUE(key);
    auto pkcs8 = marshalPKCS8(*key);
    auto pub = marshalPKIXPublic(*key);
    ASSERT_TRUE(pkcs8 && pub);
    Pkey theirs = opensslPKCS8(*pkcs8);
    ASSERT_TRUE(theirs) << "OpenSSL refused our PKCS#8";
    // Byte for byte what OpenSSL writes for the same key.
    EXPECT_EQ(opensslPKCS8Of(theirs.get()), *pkcs8);
    // The public key must match OpenSSL's SubjectPublicKeyInfo encoding exactly, not merely parse.
    EXPECT_EQ(opensslDer(i2d_PUBKEY, theirs.get()), *pub);
    std::string digest = sha256("round " + std::to_string(round));
    auto sig = signDigest(*key, digest);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(opensslVerify(*pub, digest, *sig));
  }
}

TEST(GcryptAgainstOpenSSL, TheirKeysAndSignaturesAreTakenHere) {
  for (int round = 0; round < 8; ++round) {
    Pkey theirs(EVP_EC_gen("P-256"), EVP_PKEY_free);
    ASSERT_TRUE(theirs);
    std::string pkcs8 = opensslPKCS8Of(theirs.get());
    std::string pub = opensslDer(i2d_PUBKEY, theirs.get());
    auto key = parsePKCS8(pkcs8);
    ASSERT_TRUE(key) << key.error().text;
    ASSERT_TRUE(isECDSAKey(*key));
    EXPECT_EQ(*marshalPKIXPublic(*key), pub);
    std::string digest = sha256("round " + std::to_string(round));
    std::string sig = opensslSign(theirs.get(), digest);
    EXPECT_TRUE(verifyDigest(pub, digest, sig));
    // A signature over another digest must fail, so a verifier that accepts everything cannot
    // pass.
    EXPECT_FALSE(verifyDigest(pub, sha256("other"), sig));
    auto ours = signDigest(*key, digest);
    ASSERT_TRUE(ours);
    EXPECT_TRUE(opensslVerify(pub, digest, *ours));
  }
}

TEST(GcryptAgainstOpenSSL, X25519AgreesOnRandomKeys) {
  for (int round = 0; round < 8; ++round) {
    auto priv = randomBytes(32);
    ASSERT_TRUE(priv);
    // Both libraries get the same 32 random bytes as the private key, so their public keys must be
    // equal.
    Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(*priv), 32), EVP_PKEY_free);
    std::string theirs(32, '\0');
    std::size_t n = 32;
    // n is passed in as the buffer size and comes back as the number of bytes written.
    EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(theirs.data()), &n);
    EXPECT_EQ(*x25519PublicKey(*priv), theirs);
  }
}

}  // namespace
}  // namespace qv::platform
