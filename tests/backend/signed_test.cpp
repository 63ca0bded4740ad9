// Envelope text, signatures, authenticated requests and request identifiers.
#include "backend/signed.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "fake_backend.hpp"

namespace qv {
namespace {

using test::parseObject;

// Compact, keys in byte order at every level, whatever order the body was built in.
TEST(Envelope, WorkedExample) {
  // The body is built out of key order; the envelope text sorts it.
  json::Value body = {{"request_id", "R1"}, {"device_id", "D1"}, {"challenge_id", "C1"}};
  std::string text = envelopeText("/v1/connect", "N1", body);
  EXPECT_EQ(
      text,
      R"({"body":{"challenge_id":"C1","device_id":"D1","request_id":"R1"},"nonce":"N1","path":"/v1/connect"})");
  // 99 bytes: compact output with no spaces anywhere, so any stray whitespace changes the size.
  EXPECT_EQ(text.size(), 99u);
}

TEST(Envelope, EscapesAsTheWireDoes) {
  json::Value body = {{"invitation", "a&b<c>\n\"\\\x01\u2028"}, {"terms_accepted", true}};
  EXPECT_EQ(
      envelopeText("/v1/enroll", "n", body),
      R"({"body":{"invitation":"a\u0026b\u003cc\u003e\n\"\\\u0001\u2028","terms_accepted":true},"nonce":"n","path":"/v1/enroll"})");
}

class SignedTest : public test::DataDirTest {};

// Two signatures over the same envelope differ yet both verify. Changing the nonce, path or body
// makes verification fail.
TEST_F(SignedTest, SignaturesDifferAndBothVerifyWithTheDevicePublicKey) {
  auto id = loadOrCreateIdentity();
  ASSERT_TRUE(id);
  json::Value body = {{"request_id", "R1"}};
  auto s1 = signEnvelope(*id, "/v1/connect", "N1", body);
  auto s2 = signEnvelope(*id, "/v1/connect", "N1", body);
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE(*s1, *s2);
  std::string pub = *id->devicePublic();
  EXPECT_TRUE(verifyEnvelope(pub, "/v1/connect", "N1", body, *s1));
  EXPECT_TRUE(verifyEnvelope(pub, "/v1/connect", "N1", body, *s2));
  EXPECT_FALSE(verifyEnvelope(pub, "/v1/connect", "N2", body, *s1));
  EXPECT_FALSE(verifyEnvelope(pub, "/v1/enroll", "N1", body, *s1));
  EXPECT_FALSE(verifyEnvelope(pub, "/v1/connect", "N1", {{"request_id", "R2"}}, *s1));

  Identity broken = *id;
  // A private key that cannot be decoded makes signEnvelope fail instead of returning a signature.
  broken.DevicePrivate = "%%%";
  EXPECT_FALSE(signEnvelope(broken, "/v1/connect", "N1", body));
}

// authenticated asks for a challenge with the identity's device_id, then posts the body with
// challenge_id, device_id and signature added, and fills reply from the answer.
TEST_F(SignedTest, AuthenticatedRequestCarriesChallengeIdentityAndSignature) {
  test::FakeBackend backend;
  backend.script("/v1/connect", {test::answer(200, R"({"status":"ACTIVE"})")});
  auto id = loadOrCreateIdentity();
  ASSERT_TRUE(id);
  id->DeviceID = "D1";
  json::Value body = {{"request_id", "R1"}, {"device_id", "stale"}};
  const json::Value before = body;
  json::Value reply = json::Value::object();
  ASSERT_TRUE(authenticated(backend.config(), *id, "/v1/connect", body, reply));
  // The fields are added to a copy; the caller's body is unchanged.
  EXPECT_EQ(body, before);
  EXPECT_EQ(reply["status"], "ACTIVE");

  auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/challenge");
  EXPECT_EQ(seen[0].body, R"({"device_id":"D1"})");
  EXPECT_EQ(seen[1].target, "/v1/connect");
  // Keys are byte-sorted, the body's "stale" device_id is replaced by the identity's D1, and the
  // signature is base64 text.
  std::regex shape(
      R"(\{"challenge_id":"C1","device_id":"D1","request_id":"R1","signature":"[A-Za-z0-9+/=]+"\})");
  EXPECT_TRUE(std::regex_match(seen[1].body, shape)) << seen[1].body;
  json::Value sent = parseObject(seen[1].body);
  std::string sig = sent["signature"];
  sent.erase("signature");
  // The signature covers the sent body without "signature", using nonce N1 from the challenge.
  EXPECT_TRUE(verifyEnvelope(*id->devicePublic(), "/v1/connect", "N1", sent, sig));
}

// An empty device id sends {} as the challenge body; otherwise the body carries device_id.
TEST_F(SignedTest, ChallengeBodies) {
  test::FakeBackend backend;
  auto anonymous = challenge(backend.config(), "");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->ChallengeID, "C1");
  EXPECT_EQ(anonymous->Nonce, "N1");
  ASSERT_TRUE(challenge(backend.config(), "D9"));
  auto seen = backend.requests();
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[1].body, R"({"device_id":"D9"})");

  // Scripting /v1/challenge replaces the numbered challenges with this reply.
  backend.script("/v1/challenge", {test::answer(429, R"({"error":"devagar"})")});
  json::Value reply;
  auto id = loadOrCreateIdentity();
  Status st = authenticated(backend.config(), *id, "/v1/connect", json::Value::object(), reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "HTTP 429: devagar");
  // A failed challenge stops authenticated before the connect request is sent.
  EXPECT_TRUE(backend.requestsTo("/v1/connect").empty());
}

// Lower-case hex in 8-4-4-4-12 groups, version nibble 4 and variant 8 to b. 200 draws must all
// differ.
TEST(Uuid4, Shape) {
  std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid4();
    EXPECT_TRUE(std::regex_match(u, shape)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace qv
