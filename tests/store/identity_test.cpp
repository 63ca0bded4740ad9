// identity.json: creation, reuse, replacement of unusable files, key methods.
#include "store/identity.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

// Each test points ProgramData at its own temporary directory, so identityPath resolves to
// Quorvex/identity.json inside it. The member order matters because programData is built from
// dir's path.
class IdentityTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv programData{"ProgramData", dir.path()};
  std::string file() const { return dir.file("Quorvex/identity.json"); }
  std::string text() const { return dir.read("Quorvex/identity.json"); }
};

TEST_F(IdentityTest, CreatedOnceThenReused) {
  EXPECT_EQ(identityPath(), file());
  auto first = loadOrCreateIdentity();
  ASSERT_TRUE(first) << first.error().text;
  // Permission bits are checked only where the platform reports them: the directory and the file
  // are owner-only.
  if (test::modesVisible()) {
    EXPECT_EQ(test::modeOf(dir.file("Quorvex")), 0700u);
    EXPECT_EQ(test::modeOf(file()), 0600u);
  }
  std::string written = text();
  // A new file holds only the two private keys, two-space indented and ending in a line feed.
  // Identifier fields appear only once they are set.
  EXPECT_EQ(written, "{\n  \"device_private\": \"" + first->DevicePrivate +
                         "\",\n  \"wireguard_private\": \"" + first->WGPrivate + "\"\n}\n");
  // 44 characters is the base64 length of a 32-byte key.
  EXPECT_EQ(first->WGPrivate.size(), 44u);

  auto second = loadOrCreateIdentity();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->DevicePrivate, first->DevicePrivate);
  EXPECT_EQ(second->WGPrivate, first->WGPrivate);
  EXPECT_EQ(text(), written);

  auto pub = first->devicePublic();
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->size(), 124u);
  auto wg = first->wgPublic();
  ASSERT_TRUE(wg);
  EXPECT_EQ(wg->size(), 44u);
}

TEST_F(IdentityTest, UnusableFilesAreReplacedWithANewIdentity) {
  // Each content is unusable: not JSON, one key empty, or a key of the wrong type. A device_id
  // stored in such a file is dropped along with the old keys.
  for (std::string content : {
           std::string("not json"),
           std::string(R"({"device_private":"AAAA","wireguard_private":"","device_id":"D1"})"),
           std::string(R"({"device_private":"","wireguard_private":"AAAA"})"),
           std::string(R"({"device_private":"AAAA","wireguard_private":7})"),
       }) {
    dir.write("Quorvex/identity.json", content);
    auto id = loadOrCreateIdentity();
    ASSERT_TRUE(id) << content;
    EXPECT_EQ(id->DeviceID, "") << content;  // identifiers go with the old keys
    EXPECT_TRUE(id->devicePublic()) << content;
    EXPECT_EQ(text().find("device_id"), std::string::npos);
  }
}

TEST_F(IdentityTest, KeysAreLoadedUncheckedAndFailWhereUsed) {
  std::string ed25519 =
      std::string("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) +
      std::string(32, '\x01');
  // Keys are saved and loaded back exactly as given, and only signingKey, devicePublic and
  // wgPublic fail. A WireGuard key that decodes to 31 or 33 bytes is refused, while one of 32
  // bytes is accepted.
  struct Case {
    std::string devicePrivate, wgPrivate;
    bool signingOK, wgOK;
    std::string signingError;  // exact, when given
  } cases[] = {
      {"not base64!", platform::base64Encode(std::string(32, 'k')), false, true, ""},
      {platform::base64Encode(ed25519), platform::base64Encode(std::string(31, 'k')), false, false,
       kInvalidIdentityKey},
      {platform::base64Encode("junk"), platform::base64Encode(std::string(33, 'k')), false, false,
       ""},
  };
  for (const auto& c : cases) {
    // Loading keeps these keys and the stored identifiers because, unlike the replaced files, both
    // key strings are non-empty.
    Identity stored{c.devicePrivate, c.wgPrivate, "D1", "K1"};
    ASSERT_TRUE(platform::makeDirs(dir.path() + "/Quorvex"));
    ASSERT_TRUE(saveIdentity(stored));
    auto id = loadOrCreateIdentity();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->DevicePrivate, c.devicePrivate);
    EXPECT_EQ(id->DeviceID, "D1");
    auto key = id->signingKey();
    auto pub = id->devicePublic();
    EXPECT_EQ(bool(key), c.signingOK);
    EXPECT_EQ(bool(pub), c.signingOK);
    // Where an exact text is given, signingKey and devicePublic must report the same error.
    if (!c.signingError.empty()) {
      EXPECT_EQ(key.error().text, c.signingError);
      EXPECT_EQ(pub.error().text, c.signingError);
    }
    EXPECT_EQ(bool(id->wgPublic()), c.wgOK);
  }
  // A default Identity holding an undecodable key passes the base64 decoder's own error through
  // unchanged.
  Identity broken;
  broken.DevicePrivate = "not base64!";
  EXPECT_EQ(broken.signingKey().error().text, platform::base64Decode("not base64!").error().text);
}

// An empty CustomerID is left out of the file, while a set DeviceID is written after the key
// fields as the last entry and survives a reload.
TEST_F(IdentityTest, SaveKeepsIdentifiersAndLeavesEmptyOnesOut) {
  auto id = loadOrCreateIdentity();
  ASSERT_TRUE(id);
  id->DeviceID = "dev-1";
  id->CustomerID = "";
  ASSERT_TRUE(saveIdentity(*id));
  std::string t = text();
  EXPECT_NE(t.find("\n  \"device_id\": \"dev-1\"\n}\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("customer_id"), std::string::npos);
  EXPECT_EQ(loadOrCreateIdentity()->DeviceID, "dev-1");
}

}  // namespace
}  // namespace qv
