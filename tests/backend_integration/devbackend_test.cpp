// The built program against the development backend, both as real processes.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "backend/enroll.hpp"
#include "backend/profiles.hpp"
#include "backend/signed.hpp"
#include "core/sleep.hpp"
#include "platform/crypto.hpp"
#include "store/identity.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Runs the built devbackend as a child process and learns its address from the single line it
// prints on start.
class DevBackend {
 public:
  explicit DevBackend(std::vector<std::string> args) : child_(argv(std::move(args))) {
    // Ready means stdout holds a first complete line; the child gets up to 30 s for it.
    bool ready =
        child_.waitFor([](const std::string& out,
                          const std::string&) { return out.find('\n') != std::string::npos; },
                       30s);
    std::smatch m;
    std::string out = child_.out();
    // regex_match needs the whole of stdout to be that one line. The port is read back because
    // "--port 0" lets the system choose it.
    if (!ready ||
        !std::regex_match(out, m, std::regex("listening on (http://127\\.0\\.0\\.1:(\\d+))\n")))
      throw std::runtime_error("devbackend did not start: " + out + child_.err());
    origin_ = m[1];
  }
  const std::string& origin() const { return origin_; }
  test::Child& child() { return child_; }
  // Requests served so far, one log line each ("POST /v1/enroll 200").
  std::size_t served() {
    // Every request adds one line to stderr, so comparing two counts gives the requests served in
    // between.
    std::string log = child_.err();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

 private:
  // Puts the built program's path first, so callers pass only flags.
  static std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), test::builtProgram("devbackend"));
    return args;
  }
  test::Child child_;
  std::string origin_;
};

// Each test gets its own temporary folder and a fresh backend that accepts the invitations CODE
// and SPARE. dir is declared first, so it exists before the backend starts.
class Integration : public ::testing::Test {
 protected:
  test::TempDir dir;
  DevBackend backend{{"--port", "0", "--invite", "CODE", "--invite", "SPARE"}};

  // The api_origin ends in a slash, so every request also runs through the client's trimming of
  // that slash.
  void SetUp() override {
    // Beside the data folder, so that the program creates that folder itself.
    dir.write("config.json", R"({"api_origin": ")" + backend.origin() + R"(/", "policy_url": ")" +
                                 backend.origin() + R"(/v1/policy", "probe_target": "192.0.2.1"})");
  }
  // The program reads the fixture's config, and ProgramData points at the temporary folder, so its
  // "Quorvex" data folder is made there; runToEnd waits for it to exit.
  test::Exit run(std::vector<std::string> args) {
    args.insert(args.begin(), {test::builtProgram("quorvex"), "-config", dir.file("config.json")});
    return test::runToEnd(args, {{"ProgramData", dir.path()}});
  }
  std::string quorvex(const std::string& name) const { return dir.path() + "/Quorvex/" + name; }
};

// A text that does not parse yields an empty Value, so a broken file shows up as failed
// comparisons.
json::Value readJSON(const std::string& text) {
  auto p = json::parseDocument(text);
  return p ? json::toValue(*p) : json::Value();
}

TEST_F(Integration, EnrolConnectAndCheck) {
  // First enrolment, with a valid invitation.
  test::Exit enrolled = run({"-enroll", "CODE"});
  EXPECT_EQ(enrolled.status, 0) << enrolled.err;
  EXPECT_EQ(enrolled.out, "OK enrolled\n");
  EXPECT_EQ(enrolled.err, "");
  std::string identityText = dir.read("Quorvex/identity.json");
  json::Value identity = readJSON(identityText);
  EXPECT_TRUE(identity["device_id"].get<std::string>().starts_with("dev-"));
  EXPECT_TRUE(identity["customer_id"].get<std::string>().starts_with("cus-"));
  // The data folder must be private to its owner (0700) and the identity file owner-only (0600).
  EXPECT_EQ(test::modeOf(dir.path() + "/Quorvex"), 0700u);
  EXPECT_EQ(test::modeOf(quorvex("identity.json")), 0600u);

  // Already enrolled: nothing is sent (OTHER is no valid invitation) and nothing changes.
  std::size_t before = backend.served();
  // OTHER would be refused by the backend, so success here shows that an existing identity skips
  // the request.
  test::Exit again = run({"-enroll", "OTHER"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "OK enrolled\n");
  EXPECT_EQ(backend.served(), before);
  EXPECT_EQ(dir.read("Quorvex/identity.json"), identityText);

  test::Exit connected = run({"-connect"});
  EXPECT_EQ(connected.status, 0) << connected.err;
  EXPECT_EQ(connected.out, "OK profiles installed\n");
  json::Value config = readJSON(dir.read("config.json"));
  // The direct route comes first, then the two tunnel routes from the backend's profiles in order.
  ASSERT_EQ(config["routes"].size(), 3u);
  EXPECT_EQ(config["routes"][0], (json::Value{{"name", "DIRECT"}}));
  json::Value fra = config["routes"][1];
  EXPECT_EQ(fra["name"], "FRA-1");
  EXPECT_EQ(fra["bind_address"], "10.8.0.2");
  EXPECT_EQ(fra["config_path"], quorvex("tunnels/qv-fra1.conf"));
  EXPECT_EQ(config["routes"][2]["name"], "AMS-1");
  // JSON numbers come back as doubles, hence 2.0.
  EXPECT_EQ(config["interval_seconds"], 2.0);
  EXPECT_EQ(test::modeOf(dir.file("config.json")), 0600u);
  EXPECT_EQ(test::modeOf(quorvex("tunnels")), 0700u);
  EXPECT_EQ(test::modeOf(quorvex("tunnels/qv-fra1.conf")), 0600u);
  EXPECT_EQ(test::modeOf(quorvex("tunnels/qv-ams1.conf")), 0600u);
  // The tunnel file joins the device's own WireGuard private key with the profile's peer key;
  // every other line comes from the backend's profile.
  EXPECT_EQ(dir.read("Quorvex/tunnels/qv-fra1.conf"),
            "[Interface]\n"
            "PrivateKey = " +
                identity["wireguard_private"].get<std::string>() +
                "\n"
                "Address = 10.8.0.2/32\n"
                "DNS = 1.1.1.1\n"
                "MTU = 1420\n"
                "\n"
                "[Peer]\n"
                "PublicKey = " +
                fra["peer_public_key"].get<std::string>() +
                "\n"
                "Endpoint = 198.51.100.10:51820\n"
                "AllowedIPs = 192.0.2.1/32\n"
                "PersistentKeepalive = 25\n");
  std::string ams = dir.read("Quorvex/tunnels/qv-ams1.conf");
  // The second profile carries its own MTU and keepalive, and the file follows them.
  EXPECT_NE(ams.find("\nMTU = 1280\n"), std::string::npos);
  EXPECT_NE(ams.find("\nPersistentKeepalive = 15\n"), std::string::npos);

  test::Exit checked = run({"-check"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  // -check prints the policy from policy_url with a two-space indent.
  EXPECT_EQ(checked.out,
            "{\n  \"id\": \"quorvex-selector-v1\",\n  \"version\": 1,\n  \"locked\": true\n}\n");
  EXPECT_EQ(checked.err, "");

  // No private key reaches standard output or error in any of the modes.
  for (const auto& e : {enrolled, again, connected, checked})
    for (const char* k : {"device_private", "wireguard_private"})
      EXPECT_EQ((e.out + e.err).find(identity[k].get<std::string>()), std::string::npos);
}

// Each failure leaves stdout empty, prints one line on stderr and exits with 1.
TEST_F(Integration, ErrorsAreOneLineWithStatusOne) {
  // Before enrolment, -connect stops with this message and sends nothing.
  test::Exit notYet = run({"-connect"});
  EXPECT_EQ(notYet.status, 1);
  EXPECT_EQ(notYet.out, "");
  EXPECT_EQ(notYet.err, "dispositivo ainda não ativado\n");

  // The backend's refusal passes through as the POST form, status plus the server's error text.
  test::Exit refused = run({"-enroll", "WRONG"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "HTTP 403: invalid invitation\n");

  // The api_origin "x" is unusable, so this -check passes only if it reads policy_url alone.
  dir.write("other.json", R"({"api_origin": "x", "policy_url": ")" + backend.origin() +
                              R"(/missing", "probe_target": "192.0.2.1"})");
  // This second -config comes after the fixture's, and the expected failure shows the later one
  // wins.
  test::Exit check = run({"-check", "-config", dir.file("other.json")});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, "");
  // A GET failure carries the status only.
  EXPECT_EQ(check.err, "HTTP 404\n");
}

// In-process clients against the development backend.
class DevBackendProtocol : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Points the in-process identity store at the temporary folder while the fixture lives.
  test::ScopedEnv programData{"ProgramData", dir.path()};
  // A config with only the direct route and a 2-second interval, aimed at the given backend.
  Config config(const std::string& origin) {
    Config c;
    c.APIOrigin = origin;
    c.PolicyURL = origin + "/v1/policy";
    c.ProbeTarget = "192.0.2.1";
    c.IntervalSec = 2;
    c.Routes = {directRoute()};
    return c;
  }
};

TEST_F(DevBackendProtocol, RefusesBodiesChangedAfterSigningAndReusedChallenges) {
  DevBackend backend({"--port", "0", "--invite", "CODE"});
  Config cfg = config(backend.origin());
  auto id = loadOrCreateIdentity();
  ASSERT_TRUE(id);

  // Builds the whole enrolment request and signs it over path, nonce and body; the signature field
  // is added only after signing.
  auto enrolBody = [&](const Challenge& ch) {
    json::Value body = {{"challenge_id", ch.ChallengeID},
                        {"invitation", "CODE"},
                        {"device_public_key", *id->devicePublic()},
                        {"wireguard_public_key", *id->wgPublic()},
                        {"terms_version", "2026-10-09-v1"},
                        {"terms_accepted", true},
                        {"trial_terms_accepted", true}};
    body["signature"] = *signEnvelope(*id, "/v1/enroll", ch.Nonce, body);
    return body;
  };
  json::Value reply;
  auto ch = challenge(cfg, "");
  ASSERT_TRUE(ch);
  json::Value tampered = enrolBody(*ch);
  // The key is swapped after signing for one derived from another private key (32 'z' bytes), so
  // the signed body no longer matches.
  tampered["wireguard_public_key"] =
      *Identity{"", platform::base64Encode(std::string(32, 'z')), "", ""}.wgPublic();
  Status st = postJSON(cfg.APIOrigin, "/v1/enroll", tampered, reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "HTTP 401: invalid signature");

  // That challenge is spent, even though the request failed.
  st = postJSON(cfg.APIOrigin, "/v1/enroll", enrolBody(*ch), reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "HTTP 400: unknown or used challenge");
  // An invented challenge id gets the same answer as a spent one.
  st = postJSON(cfg.APIOrigin, "/v1/enroll", enrolBody(Challenge{"ch-made-up", "N"}), reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "HTTP 400: unknown or used challenge");

  // Signed with the wrong path.
  ch = challenge(cfg, "");
  json::Value body = enrolBody(*ch);
  // The signature is removed first, so wrongPath is signed over the same fields and only the path
  // differs.
  body.erase("signature");
  json::Value wrongPath = body;
  wrongPath["signature"] = *signEnvelope(*id, "/v1/connect", ch->Nonce, body);
  st = postJSON(cfg.APIOrigin, "/v1/enroll", wrongPath, reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "HTTP 401: invalid signature");

  ch = challenge(cfg, "");
  ASSERT_TRUE(postJSON(cfg.APIOrigin, "/v1/enroll", enrolBody(*ch), reply)) << json::encode(reply);
  // Later signed requests name the device by the id from the enrolment reply.
  id->DeviceID = reply["device_id"];

  // A profile request whose request_id changed after signing.
  auto signedReq = signedBody(cfg, *id, "/v1/connect", {{"request_id", "R1"}});
  ASSERT_TRUE(signedReq);
  json::Value changed = *signedReq;
  // Changing one signed field after signing must be refused.
  changed["request_id"] = "R2";
  st = postJSON(cfg.APIOrigin, "/v1/connect", changed, reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "HTTP 401: invalid signature");
  json::Value profiles = json::Value::object();
  // authenticated fetches a new challenge, signs and posts, and merges the reply into profiles.
  ASSERT_TRUE(authenticated(cfg, *id, "/v1/connect", {{"request_id", "R3"}}, profiles));
  EXPECT_EQ(profiles["status"], "ACTIVE");
}

TEST_F(DevBackendProtocol, PendingThenActive) {
  // --pending makes the first connect answer "not ready yet"; the client waits once, takes a new
  // challenge and asks again.
  DevBackend backend({"--port", "0", "--invite", "CODE", "--pending"});
  Config cfg = config(backend.origin());
  std::vector<std::chrono::milliseconds> sleeps;
  // Waits are recorded, not slept, so the test does not take real time.
  ScopedSleeper sleeper([&](std::chrono::milliseconds d) { sleeps.push_back(d); });
  ASSERT_TRUE(enroll("CODE", cfg));
  std::string configPath = dir.file("config.json");
  Status st = connectAndWrite(configPath, cfg);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(sleeps.size(), 1u);
  EXPECT_NE(dir.read("config.json").find("\"name\": \"AMS-1\""), std::string::npos);
  // The pending answer is itself a 200; the new challenge comes between the two connects.
  EXPECT_NE(backend.child().err().find(
                "POST /v1/connect 200\nPOST /v1/challenge 200\nPOST /v1/connect 200\n"),
            std::string::npos);
}

TEST_F(DevBackendProtocol, ServerIdsNameTheProfilesInOrder) {
  // One --server-id renames the first profile's tunnel file only.
  DevBackend backend({"--port", "0", "--invite", "CODE", "--server-id", "de.fra"});
  Config cfg = config(backend.origin());
  ASSERT_TRUE(enroll("CODE", cfg));
  Status st = connectAndWrite(dir.file("config.json"), cfg);
  ASSERT_TRUE(st) << st.error().text;
  json::Value routes = readJSON(dir.read("config.json"))["routes"];
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[1]["config_path"], dir.path() + "/Quorvex/tunnels/de.fra.conf");
  EXPECT_EQ(routes[2]["config_path"], dir.path() + "/Quorvex/tunnels/qv-ams1.conf");  // the default
}

// A real relay: the profile carries its endpoint, key and device address, the
// tunnel file follows them, and the backend announces the device's key.
TEST_F(Integration, RelaysReplaceTheDefaultServers) {
  // A peer key made from 32 'r' bytes, base64-encoded as the tunnel file expects.
  const std::string relayKey = platform::base64Encode(std::string(32, 'r'));
  // Each --relay has five comma fields: file name, route name, endpoint, peer key and device
  // address; "relay-1" comes back as the route name RELAY-1.
  DevBackend relayed({"--port", "0", "--invite", "CODE", "--relay",
                      "qvr-one,relay-1,198.18.0.2:51820," + relayKey + ",10.8.0.2/32", "--relay",
                      "qvr-two,relay-2,198.18.0.3:51820," + relayKey + ",10.9.0.2/32"});
  // The config is rewritten to point at this backend rather than the fixture's.
  dir.write("config.json", R"({"api_origin": ")" + relayed.origin() + R"(", "policy_url": ")" +
                               relayed.origin() + R"(/v1/policy", "probe_target": "192.0.2.1"})");
  ASSERT_EQ(run({"-enroll", "CODE"}).status, 0);
  test::Exit connected = run({"-connect"});
  ASSERT_EQ(connected.status, 0) << connected.err;

  json::Value identity = readJSON(dir.read("Quorvex/identity.json"));
  // Derives the public key from the stored private key, to compare with what the backend
  // announced.
  auto wgPublic = Identity{"", identity["wireguard_private"].get<std::string>(), "", ""}.wgPublic();
  ASSERT_TRUE(wgPublic);
  // Stdout may not yet hold the announcement when -connect returns, so the test waits up to 10 s
  // for it.
  ASSERT_TRUE(relayed.child().waitFor(
      [](const std::string& out, const std::string&) {
        return out.find("enrolled ") != std::string::npos;
      },
      10s));
  std::smatch m;
  std::string out = relayed.child().out();
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex("\nenrolled (dev-[0-9a-f-]+) wireguard_public_key (\\S+)\n")))
      << out;
  EXPECT_EQ(m[1], identity["device_id"].get<std::string>());
  EXPECT_EQ(m[2], *wgPublic);

  json::Value routes = readJSON(dir.read("config.json"))["routes"];
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[1], (json::Value{{"name", "RELAY-1"},
                                    {"bind_address", "10.8.0.2"},
                                    {"config_path", quorvex("tunnels/qvr-one.conf")},
                                    {"peer_public_key", relayKey}}));
  EXPECT_EQ(routes[2]["bind_address"], "10.9.0.2");
  std::string file = dir.read("Quorvex/tunnels/qvr-one.conf");
  EXPECT_NE(file.find("\nAddress = 10.8.0.2/32\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\nPublicKey = " + relayKey + "\nEndpoint = 198.18.0.2:51820\n"),
            std::string::npos)
      << file;
  // The relay spec has no MTU, so the program's default 1280 is used.
  EXPECT_NE(file.find("\nMTU = 1280\n"), std::string::npos);  // the program's default

  // Four fields, six fields and an empty second field are each refused with exit status 2, as a
  // bad --port is.
  for (const char* bad : {"a,b,c,d", "a,b,c,d,e,f", "a,,c,d,e"}) {
    test::Exit refused = test::runToEnd({test::builtProgram("devbackend"), "--relay", bad});
    EXPECT_EQ(refused.status, 2) << bad;
  }
}

TEST(DevBackendProcess, HelpAndCleanStop) {
  test::Exit help = test::runToEnd({test::builtProgram("devbackend"), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(
      "Usage: devbackend [--port N] [--invite CODE]... [--server-id ID]... [--pending]\n"));
  test::Exit bad = test::runToEnd({test::builtProgram("devbackend"), "--port", "x"});
  EXPECT_EQ(bad.status, 2);

  // Both signals must end the backend within 30 s with exit status 0.
  for (int sig : {SIGTERM, SIGINT}) {
    DevBackend backend({"--port", "0"});
    backend.child().signal(sig);
    auto exit = backend.child().wait(30s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0);
  }
}

}  // namespace
}  // namespace qv
