// Crypto and Base64 against known answers and round trips.
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

// Reads pairs of hex digits, and an odd last digit is ignored.
std::string fromHex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Standard alphabet with "=" padding. The last two cases need "/" and "+", and the zero byte must
// survive.
TEST(Base64, KnownAnswersAndRoundTrip) {
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {std::string("\xff\xfe\x00", 3), "//4A"},
               {std::string("\xfb\xff", 2), "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw), c.text);
    auto back = base64Decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.raw);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Every byte value survives the round trip.
  EXPECT_EQ(*base64Decode(base64Encode(all)), all);
}

TEST(Base64, RejectsMalformedText) {
  // These cover missing padding, a bad character, padding in the middle or start, data after
  // padding and a space. Each is refused with the same error prefix.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Z=g=", "Zm 9v", "=Zg="}) {
    auto r = base64Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text.starts_with("illegal base64 data at input byte ")) << r.error().text;
  }
}

TEST(Crypto, P256KeyRoundTripsThroughPKCS8AndSigns) {
  auto key = generateP256Key();
  ASSERT_TRUE(key);
  auto der = marshalPKCS8(*key);
  ASSERT_TRUE(der);
  auto parsed = parsePKCS8(*der);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(isECDSAKey(*parsed));
  auto pub = marshalPKIXPublic(*parsed);
  ASSERT_TRUE(pub);
  // 91 bytes is the size of a P-256 public key in SubjectPublicKeyInfo form with an uncompressed
  // point.
  EXPECT_EQ(pub->size(), 91u);
  EXPECT_EQ(*marshalPKIXPublic(*key), *pub);

  std::string digest = sha256("envelope");
  auto s1 = signDigest(*parsed, digest);
  auto s2 = signDigest(*parsed, digest);
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE(*s1, *s2);          // a fresh random value per signature
  EXPECT_EQ((*s1)[0], '\x30');  // DER SEQUENCE of r and s
  EXPECT_TRUE(verifyDigest(*pub, digest, *s1));
  EXPECT_TRUE(verifyDigest(*pub, digest, *s2));
  // A changed digest, another key or bytes that are not a key must all fail to verify.
  EXPECT_FALSE(verifyDigest(*pub, sha256("envelope."), *s1));
  EXPECT_FALSE(verifyDigest(*marshalPKIXPublic(*generateP256Key()), digest, *s1));
  EXPECT_FALSE(verifyDigest("not a key", digest, *s1));
}

TEST(Crypto, Sha256KnownAnswer) {
  EXPECT_EQ(base64Encode(sha256("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

// A parsed key of another type is accepted, but it is not usable as ECDSA.
TEST(Crypto, PKCS8OfOtherKeyTypesParsesButIsNotECDSA) {
  // An Ed25519 private key in PKCS#8 (RFC 8410).
  std::string ed = fromHex("302e020100300506032b657004220420") + std::string(32, '\x07');
  auto k = parsePKCS8(ed);
  ASSERT_TRUE(k) << k.error().text;
  EXPECT_FALSE(isECDSAKey(*k));
  EXPECT_FALSE(parsePKCS8("garbage"));
  EXPECT_FALSE(parsePKCS8(""));
}

TEST(Crypto, X25519MatchesRFC7748) {
  std::string alice = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto pub = x25519PublicKey(alice);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  // Only 32-byte private keys are accepted, so 31 and 33 bytes fail.
  EXPECT_FALSE(x25519PublicKey(std::string(31, 'a')));
  EXPECT_FALSE(x25519PublicKey(std::string(33, 'a')));
}

TEST(Crypto, RandomBytes) {
  auto a = randomBytes(32), b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two draws of 32 bytes matching would point to a broken generator.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace qv::platform
