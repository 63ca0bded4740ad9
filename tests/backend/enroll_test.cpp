// Enrolment against the scripted backend.
#include "backend/enroll.hpp"

#include <gtest/gtest.h>

#include "backend/signed.hpp"
#include "fake_backend.hpp"

namespace qv {
namespace {

using test::answer;
using test::parseObject;

// Each test gets a fresh temporary ProgramData folder and a fresh scripted backend, so no identity
// exists yet and challenges are numbered from C1/N1.
class EnrollTest : public test::DataDirTest {
 protected:
  test::FakeBackend backend;
};

// One enrolment makes exactly one challenge request and one enroll request. The enroll body
// carries byte-sorted keys and the invitation exactly as typed, and its signature verifies against
// the stored device key.
TEST_F(EnrollTest, SendsTheSignedBodyAndStoresTheIdentifiers) {
  // The extra "x" field in the reply does not stop enrolment.
  backend.script("/v1/enroll",
                 {answer(200, R"({"device_id":"dev-1","customer_id":"cus-1","x":1})")});
  ASSERT_TRUE(enroll("  CODE 1 ", backend.config()));

  auto challenges = backend.requestsTo("/v1/challenge");
  ASSERT_EQ(challenges.size(), 1u);
  // With no device id yet, the challenge body is the empty object.
  EXPECT_EQ(challenges[0].body, "{}");
  auto sent = backend.requestsTo("/v1/enroll");
  ASSERT_EQ(sent.size(), 1u);
  json::Value body = parseObject(sent[0].body);
  std::vector<std::string> keys;
  // Collects keys in the parsed object's own order so they can be compared with the byte-sorted
  // list below.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"challenge_id", "device_public_key", "invitation",
                                            "signature", "terms_accepted", "terms_version",
                                            "trial_terms_accepted", "wireguard_public_key"}));
  // Keys on the wire are in byte order too.
  EXPECT_TRUE(sent[0].body.starts_with(R"({"challenge_id":"C1","device_public_key":")"));
  EXPECT_NE(
      sent[0].body.find(
          R"("terms_accepted":true,"terms_version":"2026-10-09-v1","trial_terms_accepted":true,)"),
      std::string::npos);
  // Surrounding and inner spaces are kept, so "  CODE 1 " goes out unchanged.
  EXPECT_EQ(body["invitation"], "  CODE 1 ");

  // Reads the identity back from disk: it must hold the ids from the reply and the key pair whose
  // public halves were sent.
  auto id = loadOrCreateIdentity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->DeviceID, "dev-1");
  EXPECT_EQ(id->CustomerID, "cus-1");
  EXPECT_EQ(body["device_public_key"], *id->devicePublic());
  EXPECT_EQ(body["wireguard_public_key"], *id->wgPublic());
  std::string sig = body["signature"];
  body.erase("signature");
  // The signature covers the body without its own "signature" field, bound to the path and to
  // nonce N1 from the first challenge.
  EXPECT_TRUE(verifyEnvelope(*id->devicePublic(), "/v1/enroll", "N1", body, sig));
  if (test::modesVisible()) {
    // Where file modes can be observed, identity.json is readable and writable by its owner only.
    EXPECT_EQ(test::modeOf(dataPath("identity.json")), 0600u);
  }
  // The private keys stay on the device.
  EXPECT_EQ(sent[0].body.find(id->DevicePrivate), std::string::npos);
  EXPECT_EQ(sent[0].body.find(id->WGPrivate), std::string::npos);
}

// A second enroll with a different code succeeds without contacting the backend. Only the first
// call's challenge and enroll are seen, and identity.json stays byte for byte the same.
TEST_F(EnrollTest, AnEnrolledDeviceSendsNothing) {
  backend.script("/v1/enroll", {answer(200, R"({"device_id":"dev-1","customer_id":"cus-1"})")});
  ASSERT_TRUE(enroll("CODE", backend.config()));
  std::string before = dir.read("Quorvex/identity.json");
  ASSERT_TRUE(enroll("OTHER", backend.config()));
  EXPECT_EQ(backend.requests().size(), 2u);
  EXPECT_EQ(dir.read("Quorvex/identity.json"), before);
}

// After a 403 the identity file is still saved, without a device_id. The retry sends the same
// device public key, so keys made for the failed attempt are stored and reused.
TEST_F(EnrollTest, AFailedEnrolmentKeepsTheNewKeysForTheNextAttempt) {
  backend.script("/v1/enroll", {answer(403, R"({"error":"invalid invitation"})"),
                                answer(200, R"({"customer_id":"cus-1"})")});
  Status st = enroll("BAD", backend.config());
  ASSERT_FALSE(st);
  // The error text is "HTTP <status>: " followed by the reply's "error" field.
  EXPECT_EQ(st.error().text, "HTTP 403: invalid invitation");
  std::string afterFailure = dir.read("Quorvex/identity.json");
  EXPECT_EQ(afterFailure.find("device_id"), std::string::npos);

  // A 2xx reply without "device_id" succeeds and leaves the device unenrolled.
  ASSERT_TRUE(enroll("GOOD", backend.config()));
  auto sent = backend.requestsTo("/v1/enroll");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(parseObject(sent[0].body)["device_public_key"],
            parseObject(sent[1].body)["device_public_key"]);
  auto id = loadOrCreateIdentity();
  // The reply had no device_id, so DeviceID stays empty while CustomerID is still stored.
  EXPECT_EQ(id->DeviceID, "");
  EXPECT_EQ(id->CustomerID, "cus-1");
  EXPECT_EQ(dir.read("Quorvex/identity.json").find("device_id"), std::string::npos);
}

}  // namespace
}  // namespace qv
