// The DER reader and writer behind the libgcrypt backend: exact encodings,
// round trips, and refusal of everything that is not strict DER.
#include "platform/der.hpp"

#include <gtest/gtest.h>

namespace qv::der {
namespace {

std::string hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

const std::string kD(32, '\x11');
const std::string kQ = "\x04" + std::string(64, '\x22');

TEST(Der, P256KeyEncodingsHaveTheStandardBytes) {
  std::string pkcs8 = encodeP256PKCS8({kD, kQ});
  EXPECT_EQ(pkcs8.size(), 138u);  // what OpenSSL writes for a P-256 key
  EXPECT_EQ(pkcs8.substr(0, 36),
            hex("308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420"));
  std::string spki = encodeP256SPKI(kQ);
  EXPECT_EQ(spki.size(), 91u);
  EXPECT_EQ(spki.substr(0, 26), hex("3059301306072a8648ce3d020106082a8648ce3d030107034200"));
}

TEST(Der, RoundTrips) {
  auto info = parsePKCS8(encodeP256PKCS8({kD, kQ}));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isP256);
  EXPECT_EQ(info->ec.d, kD);
  EXPECT_EQ(info->ec.q, kQ);
  auto noPoint = parsePKCS8(encodeP256PKCS8({kD, ""}));
  ASSERT_TRUE(noPoint);
  EXPECT_TRUE(noPoint->ec.q.empty());
  EXPECT_EQ(parseP256SPKI(encodeP256SPKI(kQ)), kQ);

  struct Case {
    std::string r, s, der;
  } sigs[] = {
      {"\x01", "\x02", hex("3006020101020102")},
      {"\x80", "\x7f", hex("30070202008002017f")},          // a sign byte where the top bit is set
      {hex("000001"), "\x05", hex("3006020101020105")},  // leading zeros dropped
      {std::string(32, '\xff'), std::string(32, '\x01'), ""},
  };
  for (const auto& c : sigs) {
    std::string der = encodeEcdsaSig(c.r, c.s);
    if (!c.der.empty()) {
      EXPECT_EQ(der, c.der);
    }
    auto back = parseEcdsaSig(der);
    ASSERT_TRUE(back);
    auto strip = [](std::string v) { return v.erase(0, v.find_first_not_of('\0')); };
    EXPECT_EQ(back->r, strip(c.r));
    EXPECT_EQ(back->s, strip(c.s));
  }
}

TEST(Der, OtherKeyTypesAreOpaqueInPKCS8) {
  auto ed = parsePKCS8(hex("302e020100300506032b657004220420") + std::string(32, '\x07'));
  ASSERT_TRUE(ed);
  EXPECT_FALSE(ed->isP256);
  EXPECT_FALSE(parseP256SPKI(hex("302a300506032b6570032100") + std::string(32, '\x01')));
}

TEST(Der, RefusesWhatIsNotStrictDer) {
  std::string good = encodeEcdsaSig("\x01", "\x02");
  for (const std::string& bad : {
           std::string(),
           hex("30"),
           hex("3006020101020102") + "x",      // trailing bytes
           hex("3007020101020102"),            // length beyond the input
           hex("308106020101020102"),          // long form for a short length
           hex("3080020101020102" "0000"),    // indefinite length
           hex("30070202000102010200"),        // non-minimal integer
           hex("3006020181020102"),            // negative integer
           hex("300402000201"),                // empty integer
           hex("3009020101020102020103"),      // a third integer
           hex("3106020101020102"),            // not a SEQUENCE
       }) {
    EXPECT_FALSE(parseEcdsaSig(bad)) << testing::PrintToString(bad);
  }
  EXPECT_TRUE(parseEcdsaSig(good));

  std::string pkcs8 = encodeP256PKCS8({kD, kQ});
  for (std::size_t cut = 0; cut < pkcs8.size(); ++cut)
    EXPECT_FALSE(parsePKCS8(pkcs8.substr(0, cut))) << cut;
  std::string otherCurve = pkcs8;
  otherCurve[otherCurve.find(hex("2a8648ce3d030107")) + 7] = '\x22';  // P-384's last arc
  EXPECT_FALSE(parsePKCS8(otherCurve));
  std::string compressed = encodeP256PKCS8({kD, "\x02" + std::string(32, '\x22')});
  EXPECT_FALSE(parsePKCS8(compressed));
  EXPECT_FALSE(parsePKCS8(encodeP256PKCS8({std::string(33, '\x01'), kQ})));
  std::string spki = encodeP256SPKI(kQ);
  for (std::size_t cut = 0; cut < spki.size(); ++cut) EXPECT_FALSE(parseP256SPKI(spki.substr(0, cut))) << cut;
}

}  // namespace
}  // namespace qv::der
