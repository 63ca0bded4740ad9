// Profile replies, tunnel files and the rewritten configuration.
#include "backend/profiles.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "backend/profile_reply.hpp"
#include "core/sleep.hpp"
#include "fake_backend.hpp"
#include "store/identity.hpp"

namespace qv {
namespace {

using test::answer;
using test::parseObject;

// A single profile's routes are spelled json::Value::array({...}): braces
// around one value make a copy of it under clang and an array under GCC.
json::Value active(json::Value routes) {
  // Builds an ACTIVE reply carrying the one selector policy that profilesFromReply accepts, plus
  // the given routes.
  return {{"status", "ACTIVE"},
          {"selector_policy", {{"id", "quorvex-selector-v1"}, {"version", 1}, {"locked", true}}},
          {"routes", std::move(routes)}};
}

// A WireGuard profile with every text field filled; tests change one field at a time.
json::Value profile(const std::string& id) {
  return {{"kind", "wireguard"},
          {"id", id},
          {"name", "n"},
          {"address", "10.8.0.2/32"},
          {"server_public_key", "PK"},
          {"endpoint", "198.51.100.1:51820"}};
}

// validTunnelID decides whether an id may name a tunnel file, under separate Posix and Windows
// rules.
TEST(TunnelID, Rules) {
  using R = FileNameRules;
  // Both rules refuse "", ".", "..", path separators, "c:x" and a trailing space. Windows also
  // refuses CON, NUL, AUX, PRN, COM1–9 and LPT1–9 in any case or with an extension, plus a
  // trailing dot, but passes COM0, COM10, console and lpt. Posix refuses more than 15 characters
  // or anything outside [A-Za-z0-9_=+.-].
  struct Case {
    std::string id;
    bool posix, windows;
  } cases[] = {
      {"fra-1", true, true},       {"a.b", true, true},     {"", false, false},
      {".", false, false},         {"..", false, false},    {"../x", false, false},
      {"a/b", false, false},       {"a\\b", false, false},  {"c:x", false, false},
      {"CON", true, false},        {"con", true, false},    {"Nul.txt", true, false},
      {"aux.tar.gz", true, false}, {"PRN ", false, false},  {"com1", true, false},
      {"LPT9.conf", true, false},  {"COM0", true, true},    {"COM10", true, true},
      {"console", true, true},     {"xcon", true, true},    {"tunnel.", true, false},
      {"tunnel ", false, false},   {" tunnel", false, true}, {"lpt", true, true},
      // An interface name for wg-quick on Linux: at most 15 of [A-Za-z0-9_=+.-].
      {"abcdefghijklmno", true, true}, {"abcdefghijklmnop", false, true},
      {"a_b=c+d.e-f", true, true},     {"são", false, true},  {"a b", false, true},
      {"a@b", false, true},            {"a%b", false, true},
  };
  // Each message names the rule set and the id, so a failing case can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(validTunnelID(c.id, R::Posix), c.posix) << "posix " << c.id;
    EXPECT_EQ(validTunnelID(c.id, R::Windows), c.windows) << "windows " << c.id;
  }
}

// profilesFromReply skips bad entries rather than failing the reply. Skipped entries are:
// non-objects, other or missing kinds, invalid or non-text ids, and any text field with a control
// or Unicode line-break character.
TEST(Profiles, SkipRules) {
  json::Value routes = json::Value::array();
  routes.push_back(profile("keep"));
  routes.push_back("a text");
  routes.push_back(json::Value{{"kind", "openvpn"}, {"id", "ovpn"}});
  routes.push_back(json::Value{{"id", "nokind"}});
  routes.push_back(profile("../x"));
  routes.push_back(json::Value{{"kind", "wireguard"}, {"id", 7}});
  // Each of the five text fields gets each of the eight characters followed by a would-be config
  // line. All 40 such profiles must be dropped.
  for (const char* key : {"id", "name", "address", "server_public_key", "endpoint"}) {
    for (std::string bad : std::vector<std::string>{"\n", "\r", "\t", std::string(1, '\0'), "\x7f",
                                                    "\u0085", "\u2028", "\u2029"}) {
      json::Value p = profile("evil");
      p[key] = p[key].get<std::string>() + bad + "PostUp = echo injected";
      routes.push_back(p);
    }
  }
  routes.push_back(profile("CON"));
  json::Value last = profile("last");
  last["name"] = "são paulo";  // non-ASCII text is fine
  routes.push_back(last);

  // Posix keeps "CON" because only the Windows rules reserve it. Surviving profiles keep their
  // reply order.
  auto posix = profilesFromReply(active(routes), FileNameRules::Posix);
  ASSERT_TRUE(posix) << posix.error().text;
  std::vector<std::string> ids;
  for (const auto& p : *posix) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"keep", "CON", "last"}));
  auto windows = profilesFromReply(active(routes), FileNameRules::Windows);
  ASSERT_TRUE(windows);
  // Windows drops CON as well, leaving "keep" and "last".
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[1].ID, "last");
}

// readProfile falls back to an empty name for non-text, MTU 1280 and keepalive 15 when the fields
// are absent.
TEST(Profiles, DefaultsAndNumbers) {
  json::Value p = profile("a");
  p["name"] = 5;  // not a text: empty
  auto plain = readProfile(p, FileNameRules::Posix);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Name, "");
  EXPECT_EQ(plain->MTU, 1280);
  EXPECT_EQ(plain->Keepalive, 15);
  p["mtu"] = 1420.7;
  p["persistent_keepalive"] = -3.9;
  auto set = readProfile(p, FileNameRules::Posix);
  // Fractions truncate toward zero: 1420.7 gives 1420 and -3.9 gives -3. Negatives are not
  // rejected.
  EXPECT_EQ(set->MTU, 1420);
  EXPECT_EQ(set->Keepalive, -3);
  p["mtu"] = "1500";
  p["persistent_keepalive"] = 1e300;
  auto odd = readProfile(p, FileNameRules::Posix);
  // The text "1500" is not a number, so the MTU falls back to the 1280 default.
  EXPECT_EQ(odd->MTU, 1280);
  // 1e300 is beyond int64 range and comes out clamped to INT64_MAX.
  EXPECT_EQ(odd->Keepalive, INT64_MAX);
}

TEST(Profiles, ReplyErrors) {
  // Starts from an accepted reply with an empty route list and applies one change.
  auto with = [](std::function<void(json::Value&)> change) {
    json::Value r = active(json::Value::array());
    change(r);
    return r;
  };
  // "status" must be exactly the text "ACTIVE": a missing or null value is shown as <nil> and 2.0
  // as 2. The selector policy must be an object with numeric version 1 (1.0 passes, "1" does not)
  // and boolean locked true. "routes" must be an array, and an empty one is accepted.
  struct Case {
    json::Value reply;
    // "" means the reply must be accepted.
    std::string error;
  } cases[] = {
      {with([](json::Value& r) { r["status"] = "PENDING"; }), "estado: PENDING"},
      {with([](json::Value& r) { r.erase("status"); }), "estado: <nil>"},
      {with([](json::Value& r) { r["status"] = nullptr; }), "estado: <nil>"},
      {with([](json::Value& r) { r["status"] = 2.0; }), "estado: 2"},
      {with([](json::Value& r) { r["status"] = "active"; }), "estado: active"},
      {with([](json::Value& r) { r["selector_policy"]["version"] = 2; }),
       "SELECTOR_POLICY_MISMATCH"},
      {with([](json::Value& r) { r["selector_policy"]["version"] = "1"; }),
       "SELECTOR_POLICY_MISMATCH"},
      {with([](json::Value& r) { r["selector_policy"].erase("locked"); }),
       "SELECTOR_POLICY_MISMATCH"},
      {with([](json::Value& r) { r["selector_policy"]["locked"] = "true"; }),
       "SELECTOR_POLICY_MISMATCH"},
      {with([](json::Value& r) { r["selector_policy"]["id"] = "quorvex-selector-v2"; }),
       "SELECTOR_POLICY_MISMATCH"},
      {with([](json::Value& r) { r["selector_policy"] = "quorvex-selector-v1"; }),
       "SELECTOR_POLICY_MISMATCH"},
      {with([](json::Value& r) { r.erase("routes"); }), "resposta sem rotas"},
      {with([](json::Value& r) { r["routes"] = nullptr; }), "resposta sem rotas"},
      {with([](json::Value& r) { r["routes"] = json::Value::object(); }), "resposta sem rotas"},
      {with([](json::Value& r) { r["routes"] = "[]"; }), "resposta sem rotas"},
      {with([](json::Value& r) { r["selector_policy"]["version"] = 1.0; }), ""},
      {with([](json::Value&) {}), ""},
  };
  for (const auto& c : cases) {
    auto r = profilesFromReply(c.reply, FileNameRules::Posix);
    if (c.error.empty()) {
      // The encoded reply is printed with any failure to identify the case.
      EXPECT_TRUE(r) << json::encode(c.reply);
    } else {
      ASSERT_FALSE(r) << json::encode(c.reply);
      EXPECT_EQ(r.error().text, c.error) << json::encode(c.reply);
    }
  }
}

// The tunnel file puts the profile's fields into fixed [Interface] and [Peer] sections. DNS and
// AllowedIPs come out fixed, not from the profile.
TEST(Profiles, TunnelFileAndRoute) {
  // Field order, as the output shows: ID, name, address, server public key, endpoint, MTU,
  // keepalive.
  Profile p{"fra1", "fra-1", "10.8.0.2/32", "PUB=", "198.51.100.1:51820", 1420, 25};
  EXPECT_EQ(tunnelFileText(p, "PRIV="),
            "[Interface]\nPrivateKey = PRIV=\nAddress = 10.8.0.2/32\nDNS = 1.1.1.1\nMTU = 1420\n\n"
            "[Peer]\nPublicKey = PUB=\nEndpoint = 198.51.100.1:51820\nAllowedIPs = 192.0.2.1/32\n"
            "PersistentKeepalive = 25\n");
  Route r = routeFor(p, "/d/tunnels/fra1.conf");
  // The route name is the profile name upper-cased.
  EXPECT_EQ(r.Name, "FRA-1");
  // The bind address is the profile address without its "/32" prefix length.
  EXPECT_EQ(r.BindAddress, "10.8.0.2");
  EXPECT_EQ(r.ConfigPath, "/d/tunnels/fra1.conf");
  EXPECT_EQ(r.PeerPublic, "PUB=");
  p.Address = "10.8.0.3";
  // An address with no slash is used whole, and an empty config path is accepted.
  EXPECT_EQ(routeFor(p, "").BindAddress, "10.8.0.3");
}

// Runs against an enrolled device (DeviceID "D1") with a placeholder config.json, so each test can
// tell whether the files were rewritten.
class ConnectTest : public test::DataDirTest {
 protected:
  test::FakeBackend backend;
  std::vector<std::chrono::milliseconds> sleeps;
  // Records each delay the code asks for, so the PENDING retry wait can be checked.
  ScopedSleeper sleeper{[this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
  std::string configPath = dir.file("config.json");
  Identity id;

  // Creates keys, marks the device enrolled as D1 and saves it before each test. connectAndWrite
  // reads the identity from disk.
  void SetUp() override {
    auto made = loadOrCreateIdentity();
    ASSERT_TRUE(made);
    id = *made;
    id.DeviceID = "D1";
    ASSERT_TRUE(saveIdentity(id));
    // Known old content: failure cases compare config.json against it byte for byte.
    dir.write("config.json", "{\"old\": true}\n");
  }
  void replies(std::deque<test::ScriptedReply> r) { backend.script("/v1/connect", std::move(r)); }
};

// An ACTIVE reply gives one tunnel file per usable profile and a rewritten config.json. The routes
// are DIRECT first, then one per profile in reply order, with no wait.
TEST_F(ConnectTest, WritesTunnelFilesAndTheConfiguration) {
  json::Value fra = profile("fra1");
  fra["name"] = "fra-1";
  fra["mtu"] = 1420.7;
  fra["persistent_keepalive"] = 25;
  json::Value ams = profile("ams1");
  ams["name"] = "são-paulo";  // every letter upper-cased, not only ASCII ones
  ams["address"] = "10.9.0.2";
  // The "skip me" entry is dropped, and ams has no mtu field.
  replies({answer(200, json::encode(active({fra, "skip me", ams})))});

  Config cfg = backend.config();
  cfg.IntervalSec = 2;
  // The old "OLD" route is replaced rather than merged, as the expected output below shows.
  cfg.Routes = {Route{"OLD", "1.2.3.4", "/x.conf", "K"}};
  ASSERT_TRUE(connectAndWrite(configPath, cfg));

  std::string tunnels = dataPath("tunnels");
  std::string fra1 = platform::joinPath({tunnels, "fra1.conf"});
  std::string ams1 = platform::joinPath({tunnels, "ams1.conf"});
  if (test::modesVisible()) {
    // The tunnels folder is owner-only (0700) and each tunnel file owner-read-write (0600).
    EXPECT_EQ(test::modeOf(tunnels), 0700u);
    EXPECT_EQ(test::modeOf(fra1), 0600u);
  }
  EXPECT_EQ(
      dir.read("Quorvex/tunnels/fra1.conf"),
      "[Interface]\nPrivateKey = " + id.WGPrivate +
          "\nAddress = 10.8.0.2/32\nDNS = 1.1.1.1\nMTU = 1420\n\n[Peer]\nPublicKey = PK\n"
          "Endpoint = 198.51.100.1:51820\nAllowedIPs = 192.0.2.1/32\nPersistentKeepalive = 25\n");
  // ams1 had no mtu, so its file gets the 1280 default.
  EXPECT_NE(dir.read("Quorvex/tunnels/ams1.conf").find("\nMTU = 1280\n"), std::string::npos);

  std::string origin = backend.config().APIOrigin;
  // The config is written with two-space indents and keys in a fixed field order, not byte order.
  // DIRECT carries only its name.
  EXPECT_EQ(
      dir.read("config.json"),
      "{\n  \"api_origin\": \"" + origin + "\",\n  \"policy_url\": \"" + cfg.PolicyURL +
          "\",\n  \"probe_target\": \"192.0.2.1\",\n  \"interval_seconds\": 2,\n  \"routes\": [\n"
          "    {\n      \"name\": \"DIRECT\"\n    },\n"
          "    {\n      \"name\": \"FRA-1\",\n      \"bind_address\": \"10.8.0.2\",\n"
          "      \"config_path\": " +
          json::encode(json::Value(fra1)) +
          ",\n      \"peer_public_key\": \"PK\"\n    },\n"
          "    {\n      \"name\": \"SÃO-PAULO\",\n      \"bind_address\": \"10.9.0.2\",\n"
          "      \"config_path\": " +
          json::encode(json::Value(ams1)) +
          ",\n      \"peer_public_key\": \"PK\"\n    }\n"
          "  ]\n}\n");
  if (test::modesVisible()) {
    EXPECT_EQ(test::modeOf(configPath), 0600u);
  }
  // ACTIVE on the first reply means no wait at all.
  EXPECT_TRUE(sleeps.empty());
}

// A PENDING reply is retried once after a wait, with a fresh challenge but the same request_id.
TEST_F(ConnectTest, PendingIsAskedOnceMoreWithTheSameRequestID) {
  replies({answer(200, R"({"status":"PENDING","note":"first"})"),
           answer(200, json::encode(active(json::Value::array())))});
  ASSERT_TRUE(connectAndWrite(configPath, backend.config()));
  // The wait is interval_seconds from the config, 2 in backend.config().
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)}));
  auto sent = backend.requestsTo("/v1/connect");
  ASSERT_EQ(sent.size(), 2u);
  json::Value first = parseObject(sent[0].body), second = parseObject(sent[1].body);
  EXPECT_EQ(first["request_id"], second["request_id"]);
  EXPECT_EQ(first["challenge_id"], "C1");
  // Each attempt takes its own challenge, so the second is signed with C2/N2.
  EXPECT_EQ(second["challenge_id"], "C2");
  EXPECT_EQ(first["device_id"], "D1");
  EXPECT_EQ(backend.requestsTo("/v1/challenge").size(), 2u);
  // An empty list leaves DIRECT alone.
  EXPECT_NE(dir.read("config.json")
                .find("\"routes\": [\n    {\n      \"name\": \"DIRECT\"\n    }\n  ]\n}\n"),
            std::string::npos);
}

// Every failure leaves config.json untouched and creates no tunnels folder.
TEST_F(ConnectTest, FailuresLeaveTheFilesAlone) {
  json::Value mismatch = active(json::Value::array({profile("x")}));
  mismatch["selector_policy"]["version"] = 2;
  struct Case {
    std::deque<test::ScriptedReply> replies;
    std::string error;
    // Expected connect requests per case. PENDING twice takes 2, because the single scripted reply
    // repeats and PENDING after the retry is an error.
    std::size_t requests;
  } cases[] = {
      {{answer(200, R"({"status":"PENDING"})")}, "estado: PENDING", 2},
      {{answer(200, json::encode(mismatch))}, "SELECTOR_POLICY_MISMATCH", 1},
      {{answer(
           200,
           R"({"status":"ACTIVE","selector_policy":{"id":"quorvex-selector-v1","version":1,"locked":true}})")},
       "resposta sem rotas",
       1},
      {{answer(409, R"({"error":"conflito"})")}, "HTTP 409: conflito", 1},
  };
  // The backend's request log spans all cases, so the expected count is a running total.
  std::size_t total = 0;
  for (const auto& c : cases) {
    replies(c.replies);
    Status st = connectAndWrite(configPath, backend.config());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.error);
    total += c.requests;
    EXPECT_EQ(backend.requestsTo("/v1/connect").size(), total) << c.error;
    EXPECT_EQ(dir.read("config.json"), "{\"old\": true}\n");
    EXPECT_FALSE(std::filesystem::exists(dataPath("tunnels")));
  }
}

// Without a DeviceID the call stops before any request, challenge included.
TEST_F(ConnectTest, NotEnrolled) {
  id.DeviceID = "";
  ASSERT_TRUE(saveIdentity(id));
  Status st = connectAndWrite(configPath, backend.config());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "dispositivo ainda não ativado");
  EXPECT_TRUE(backend.requests().empty());
}

// The WireGuard key goes into every tunnel file: one that is not a key (a
// line break could add a hook that wg-quick runs as root) stops the download
// before anything is sent or written.
TEST_F(ConnectTest, AWireGuardKeyThatIsNotAKeyStopsBeforeAnyUse) {
  // Each bad value is saved to disk first, so connectAndWrite meets it as a stored key.
  const std::string valid = id.WGPrivate;
  for (const std::string& bad : {valid + "\nPostUp = touch /tmp/owned", valid.substr(0, 40) + "AA==" /* 31 bytes */,
                                 std::string("not a key"), valid.substr(0, 43) + " "}) {
    id.WGPrivate = bad;
    ASSERT_TRUE(saveIdentity(id));
    Status st = connectAndWrite(configPath, backend.config());
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text, kInvalidWireGuardKey);
    // The key check runs before the challenge, so nothing reaches the backend.
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dataPath("tunnels")));
    EXPECT_EQ(dir.read("config.json"), "{\"old\": true}\n");
  }
}

// A file where the tunnels folder belongs makes the tunnel write fail. Tunnel files are written
// before config.json, so the configuration stays old.
TEST_F(ConnectTest, ATunnelFileThatCannotBeWrittenStopsBeforeTheConfiguration) {
  dir.write("Quorvex/tunnels", "a file where the folder should be");
  replies({answer(200, json::encode(active(json::Value::array({profile("a")}))))});
  Status st = connectAndWrite(configPath, backend.config());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find(platform::joinPath({"tunnels", "a.conf"})), std::string::npos) << st.error().text;
  // The error names the file but must not carry the private key meant for it.
  EXPECT_EQ(st.error().text.find(id.WGPrivate), std::string::npos);
  EXPECT_EQ(dir.read("config.json"), "{\"old\": true}\n");
}

}  // namespace
}  // namespace qv
