// The whole job with real tunnels: the service runs as root inside a client
// namespace with real capture, enrolled and connected through the development
// backend to a real relay (wireguard-go); the direct path to the game is
// slower than the path through the relay. Busy game traffic is measured,
// steered through the relay, and sent direct again once it has stopped.
// Needs root and wireguard-go (scripts/setup.sh installs it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <thread>

#include "core/json.hpp"
#include "relay_lab.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::RelayLab;

std::string missingRequirement() {
  if (geteuid() != 0) return "needs root for network namespaces, capture and wireguard-go";
  for (const char* tool : {"wireguard-go", "wg-quick", "wg"})
    if (!systemCommandRunner().run(Context::background(), {"which", tool}).ok())
      return std::string(tool) + " is missing (scripts/setup.sh installs it)";
  return "";
}

// A game client in the client namespace: one datagram to the game every 20 ms
// until stopped, at most 60 s.
class GameClient {
 public:
  explicit GameClient(const std::string& ns)
      : thread_([ns](std::stop_token stop) {
          if (!test::enterNamespace(ns)) return;
          int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(RelayLab::kGamePort);
          ::inet_pton(AF_INET, RelayLab::kGame, &to.sin_addr);
          for (int i = 0; i < 3000 && !stop.stop_requested(); ++i) {
            (void)::sendto(fd, "qv", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(20ms);
          }
          ::close(fd);
        }) {}

 private:
  std::jthread thread_;
};

class RelayPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = missingRequirement(); !why.empty()) GTEST_SKIP() << why;
    lab.emplace();
    ASSERT_EQ(lab->error(), "");
    const std::string relay = lab->relayID() + ",relay-1," + RelayLab::kRelayEndpoint + "," +
                              lab->relayPublicKey() + "," + RelayLab::kDeviceAddress + "/32";
    backend = std::make_unique<test::Child>(lab->inClient(
        {test::builtProgram("devbackend"), "--port", "0", "--invite", "CODE", "--relay", relay}));
    std::smatch m;
    std::string out;
    ASSERT_TRUE(backend->waitFor(
        [&](const std::string& o, const std::string&) {
          out = o;
          return std::regex_search(out, m, std::regex("listening on (\\S+)\n"));
        },
        30s))
        << backend->err();
    const std::string origin = m[1];
    dir.write("config.json",
              R"({"api_origin": ")" + origin + R"(", "policy_url": ")" + origin +
                  R"(/v1/policy", "probe_target": "127.0.0.1", "interval_seconds": 2})");

    test::Exit enrolled = quorvex({"-enroll", "CODE"});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    ASSERT_TRUE(backend->waitFor(
        [&](const std::string& o, const std::string&) {
          out = o;
          return std::regex_search(out, m,
                                   std::regex("enrolled \\S+ wireguard_public_key (\\S+)\n"));
        },
        10s));
    Status added = lab->addDevice(m[1]);
    ASSERT_TRUE(added) << added.error().text;
    test::Exit connected = quorvex({"-connect"});
    ASSERT_EQ(connected.status, 0) << connected.err;
  }

  test::Exit quorvex(std::vector<std::string> args) {
    args.insert(args.begin(), {test::builtProgram("quorvex"), "-config", dir.file("config.json")});
    return test::runToEnd(lab->inClient(args), {{"ProgramData", dir.path()}}, 120s);
  }

  // /health, asked inside the client namespace; null when it did not answer.
  json::Value health() {
    json::Value state;
    (void)test::runInNamespace(lab->client(), [&] {
      auto r = test::httpRequest(17890, "GET", "/health", "", {{"Host", "127.0.0.1:17890"}}, 5s);
      if (r && r->status == 200) (void)json::decode(r->body, state);
    });
    return state;
  }

  bool gameSaw(const std::string& source) {
    auto all = lab->gameSources();
    return std::find(all.begin(), all.end(), source) != all.end();
  }

  std::optional<RelayLab> lab;  // first made, last removed
  test::TempDir dir;
  std::unique_ptr<test::Child> backend;
};

TEST_F(RelayPath, BusyGameGoesThroughTheRelayAndDirectAgainWhenIdle) {
  auto service = std::make_unique<test::Child>(
      lab->inClient({test::builtProgram("quorvex"), "-config", dir.file("config.json")}),
      test::EnvVars{{"ProgramData", dir.path()}});
  ASSERT_TRUE(test::eventually([&] { return !health().is_null(); }, 30s)) << service->err();
  EXPECT_FALSE(health().contains("capture_error")) << health().dump();

  json::Value decided;
  {
    GameClient game(lab->client());
    ASSERT_TRUE(test::eventually(
        [&] {
          json::Value s = health();
          if (s.contains("decisions") && s["decisions"].contains(RelayLab::kGame)) decided = s;
          return !decided.is_null();
        },
        60s))
        << service->err();
    EXPECT_GE(decided["eligible_destinations"][RelayLab::kGame].get<double>(), 100);
    EXPECT_EQ(decided["decisions"][RelayLab::kGame], "RELAY-1") << decided.dump();
    // The decision's own measurements, real pings: direct first, then the relay.
    const json::Value& probes = decided["probes"];
    ASSERT_EQ(probes.size(), 2u) << decided.dump();
    EXPECT_EQ(probes[0]["route"], "DIRECT");
    EXPECT_EQ(probes[1]["route"], "RELAY-1");
    EXPECT_EQ(probes[0]["success"], true);
    EXPECT_EQ(probes[1]["success"], true);
    // The game now gets the traffic through the relay, from the tunnel address.
    EXPECT_TRUE(test::eventually([&] { return gameSaw(RelayLab::kDeviceAddress); }, 10s));
  }

  // Silence: after the idle window the destination is released.
  ASSERT_TRUE(test::eventually(
      [&] {
        json::Value s = health();
        return !s.is_null() && !s.contains("decisions") && !s.contains("eligible_destinations");
      },
      60s))
      << health().dump();
  RunOutput route = lab->runInClient({"ip", "route", "get", RelayLab::kGame});
  EXPECT_NE(route.output.find("dev c-dir"), std::string::npos) << route.output;
  lab->forgetGameSources();
  {
    GameClient game(lab->client());
    EXPECT_TRUE(test::eventually([&] { return gameSaw(RelayLab::kClientDirect); }, 10s));
  }
  EXPECT_FALSE(gameSaw(RelayLab::kDeviceAddress));

  service->signal(SIGINT);
  auto exit = service->wait(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << exit->err;
}

// -optimize measures each route from its own address and steers nothing: the
// relay answers only for what the tunnel file's peer allows (192.0.2.1), so
// for the game the direct path is the one that answers, and for the relay's
// own address the tunnel is selected and left up.
TEST_F(RelayPath, OptimizeSelectsTheRouteThatAnswersFastest) {
  auto optimize = [&](const std::string& destination) {
    test::Exit e = quorvex({"-optimize", "-destination", destination});
    EXPECT_EQ(e.status, 0) << e.err;
    json::Value result;
    EXPECT_TRUE(json::decode(e.out, result)) << e.out;
    return result;
  };
  auto tunnelUp = [&] {
    return lab->runInClient({"ip", "link", "show", "dev", lab->relayID()}).ok();
  };

  json::Value game = optimize(RelayLab::kGame);
  EXPECT_EQ(game["selected"], "DIRECT") << game.dump();
  ASSERT_EQ(game["probes"].size(), 2u) << game.dump();
  EXPECT_EQ(game["probes"][0]["success"], true);
  EXPECT_EQ(game["probes"][1]["error"], "sem respostas válidas");
  EXPECT_FALSE(tunnelUp());

  json::Value relay = optimize(RelayLab::kRelayAllowed);
  EXPECT_EQ(relay["selected"], "RELAY-1") << relay.dump();
  ASSERT_EQ(relay["probes"].size(), 2u) << relay.dump();
  EXPECT_EQ(relay["probes"][0]["success"], false);
  EXPECT_EQ(relay["probes"][1]["success"], true);
  EXPECT_TRUE(tunnelUp());
}

}  // namespace
}  // namespace qv
