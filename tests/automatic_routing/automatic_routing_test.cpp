// The service itself, with its real capture, inside a network namespace that
// the test makes: busy UDP traffic to the far side of a veth pair makes the
// destination eligible and decided, and silence takes it back. The tunnel and
// route tools are fake scripts that only record their arguments, so nothing
// of this machine is changed and no real tunnel comes up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "routing/toolset.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::NamespacePair;

const std::string kBusy = NamespacePair::kFarAddress;  // answers ping
const char* const kOther = "198.51.100.21";  // the excluded ports go here: a leak would show
constexpr int kDatagrams = 150;

// `ip`, `wg` and `wg-quick` that append their argument vector, one line per
// run, to a log and succeed.
struct FakeTools {
  explicit FakeTools(const test::TempDir& dir)
      : folder(dir.file("bin")), log(dir.file("commands.log")) {
    std::filesystem::create_directories(folder);
    for (const char* tool : {"ip", "wg", "wg-quick"}) {
      std::string path = folder + "/" + tool;
      dir.write("bin/" + std::string(tool), std::string("#!/bin/sh\nline=") + tool +
                                                "\nfor a in \"$@\"; do line=\"$line $a\"; done\n"
                                                "printf '%s\\n' \"$line\" >> '" +
                                                log + "'\nexit 0\n");
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string folder, log;
};

std::string line(const Argv& argv) {
  std::string out;
  for (const std::string& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

std::vector<std::string> trialOf(const std::string& configPath, const std::string& key) {
  using namespace linuxTools;
  return {line(tunnelQuery(configPath)),
          line(peerAllowed(configPath, key, "192.0.2.1/32," + kBusy + "/32")),
          line(hostRouteAdd(kBusy, configPath)), line(hostRouteRemove(kBusy)),
          line(peerAllowed(configPath, key, "192.0.2.1/32"))};
}

// /health of the service, asked from inside its namespace.
std::optional<json::Value> health() {
  auto r = test::httpRequest(17890, "GET", "/health", "", {{"Host", "127.0.0.1:17890"}}, 5s);
  if (!r || r->status != 200) return std::nullopt;
  auto parsed = json::parseDocument(r->body);
  if (!parsed) return std::nullopt;
  return json::toValue(*parsed);
}

std::vector<std::string> keysOf(const json::Value& state, const char* map) {
  std::vector<std::string> keys;
  if (state.contains(map))
    for (auto it = state[map].begin(); it != state[map].end(); ++it) keys.push_back(it.key());
  return keys;
}

void sendDatagram(int fd, const std::string& address, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const char payload[] = "qv";
  EXPECT_EQ(sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof payload))
      << address << ":" << port;
}

// A namespace pair, fake tools and a configuration with two tunnel routes.
class AutomaticRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and capture";
    ASSERT_EQ(ns.error(), "");
    ASSERT_TRUE(
        ns.farIp({"addr", "add", std::string(kOther) + "/24", "dev", NamespacePair::kFarLink}));
    ASSERT_TRUE(ns.nearIp({"route", "add", "10.0.0.0/8", "via", kBusy}));
    ASSERT_TRUE(ns.nearIp({"route", "add", "224.0.0.0/4", "dev", NamespacePair::kNearLink}));
    // Resolves the far side's link addresses, so that no datagram waits for them.
    ASSERT_TRUE(ns.inNear({"ping", "-n", "-c", "1", "-W", "5", kBusy}));
    ASSERT_TRUE(ns.inNear({"ping", "-n", "-c", "1", "-W", "5", kOther}));
    // Nothing listens on port 9 in the namespace: the status cycle reports the
    // backend unhealthy and goes on.
    dir.write("config.json",
              R"({"api_origin": "http://127.0.0.1:9", "policy_url": "http://127.0.0.1:9/v1/policy",
    "probe_target": "127.0.0.1", "interval_seconds": 2, "routes": [
    {"name": "DIRECT"},
    {"name": "FRA-1", "bind_address": "10.8.0.2", "config_path": ")" +
                  fra + R"(", "peer_public_key": "FRAKEY="},
    {"name": "AMS-1", "bind_address": "10.9.0.2", "config_path": ")" +
                  ams + R"(", "peer_public_key": "AMSKEY="}]})");
  }

  // Started inside the namespace, so its capture only ever sees that
  // namespace's traffic. The fake tools come first on its search path; the
  // real ping after them, unless a fake one is there too.
  std::unique_ptr<test::Child> startService() {
    const char* path = std::getenv("PATH");
    return std::make_unique<test::Child>(std::vector<std::string>{
        "ip", "netns", "exec", ns.nearName(), "env", "PATH=" + fake.folder + ":" + (path ? path : "/usr/bin:/bin"),
        "ProgramData=" + dir.path(), test::builtProgram("quorvex"), "-config", dir.file("config.json")});
  }

  NamespacePair ns{"qvauto"};
  test::TempDir dir;
  FakeTools fake{dir};
  const std::string fra = dir.file("Quorvex/tunnels/qv-fra.conf"), ams = dir.file("Quorvex/tunnels/qv-ams.conf");
};

TEST_F(AutomaticRouting, BusyDestinationIsDecidedAndReleasedWhenSilent) {
  auto servicePtr = startService();
  test::Child& service = *servicePtr;

  std::vector<std::string> decisionCommands{line(linuxTools::hostRouteRemove(kBusy))};
  for (const auto& t : {trialOf(fra, "FRAKEY="), trialOf(ams, "AMSKEY=")})
    decisionCommands.insert(decisionCommands.end(), t.begin(), t.end());

  Status inside = ns.runInNear([&] {
    std::optional<json::Value> state;
    ASSERT_TRUE(test::eventually([&] { return (state = health()).has_value(); }, 15s)) << service.err();
    EXPECT_FALSE(state->contains("capture_error")) << state->dump();

    // Within a second or so, far inside the 30-second window.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    SteadyClock::time_point beforeLast;
    for (int i = 0; i < kDatagrams; ++i) {
      sendDatagram(fd, kOther, 51820);
      sendDatagram(fd, kOther, 51841);
      sendDatagram(fd, "10.1.2.3", 40000);
      sendDatagram(fd, "224.0.0.251", 5353);
      beforeLast = SteadyClock::now();
      sendDatagram(fd, kBusy, 40000);
    }
    close(fd);
    const auto afterLast = SteadyClock::now();

    std::set<std::string> listed;
    auto note = [&](const json::Value& s) {
      for (const char* map : {"eligible_destinations", "decisions"})
        for (const std::string& k : keysOf(s, map)) listed.insert(k);
    };
    bool sawEligible = false;
    std::string decided;
    for (auto until = SteadyClock::now() + 30s; decided.empty() && SteadyClock::now() < until;) {
      std::this_thread::sleep_for(100ms);
      if (!(state = health())) continue;
      note(*state);
      if (state->contains("eligible_destinations") &&
          (*state)["eligible_destinations"].contains(kBusy)) {
        sawEligible = true;
        EXPECT_GE((*state)["eligible_destinations"][kBusy].get<double>(), 100);
      }
      if (state->contains("decisions") && (*state)["decisions"].contains(kBusy))
        decided = (*state)["decisions"][kBusy].get<std::string>();
    }
    EXPECT_TRUE(sawEligible);
    ASSERT_NE(decided, "") << service.err();
    // Both tunnels lead to the same veth here, so neither is 3 ms faster
    // than the direct path.
    EXPECT_EQ(decided, "DIRECT");
    EXPECT_EQ(fake.lines(), decisionCommands);

    // Silence: gone at the first tick more than 30 s after the last packet.
    SteadyClock::time_point goneAt;
    for (auto until = afterLast + 45s; SteadyClock::now() < until;) {
      std::this_thread::sleep_for(250ms);
      if (!(state = health())) continue;
      note(*state);
      if (keysOf(*state, "eligible_destinations").empty() && keysOf(*state, "decisions").empty()) {
        goneAt = SteadyClock::now();
        break;
      }
    }
    ASSERT_NE(goneAt, SteadyClock::time_point{}) << "still listed 45 s after the last packet";
    EXPECT_GT(goneAt - beforeLast, 30s);
    EXPECT_LE(goneAt - afterLast, 30s + 2s + 3s);  // one tick, and slack for a loaded machine
    EXPECT_EQ(listed, std::set<std::string>{kBusy});

    std::vector<std::string> released = decisionCommands;
    for (const Argv& a : {linuxTools::hostRouteRemove(kBusy),
                          linuxTools::peerAllowed(fra, "FRAKEY=", "192.0.2.1/32"),
                          linuxTools::peerAllowed(ams, "AMSKEY=", "192.0.2.1/32")})
      released.push_back(line(a));
    test::eventually([&] { return fake.lines().size() >= released.size(); }, 10s);
    EXPECT_EQ(fake.lines(), released);
  });
  ASSERT_TRUE(inside) << inside.error().text;

  service.signal(SIGINT);
  auto exit = service.wait(15s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << exit->err;
  EXPECT_EQ(exit->out, "");
}

// A stop in the middle of a tunnel trial: the trial is undone before the
// process ends, and no further trial starts.
TEST_F(AutomaticRouting, StopDuringATrialUndoesIt) {
  // A ping that answers at once, except while a trial's host route is in
  // place: then it says so and hangs, as a slow tunnel would.
  const std::string trialing = dir.file("trialing");
  dir.write("bin/ping", "#!/bin/sh\n"
                        "last=$(grep -v '^ping' '" + fake.log + "' | tail -n 1)\n"
                        "case \"$last\" in 'ip route add'*) : > '" + trialing + "'; exec sleep 60 ;; esac\n"
                        "for target; do :; done\n"
                        "echo \"64 bytes from $target: icmp_seq=1 ttl=64 time=1.0 ms\"\n");
  std::filesystem::permissions(fake.folder + "/ping", std::filesystem::perms::owner_all);
  auto service = startService();

  Status inside = ns.runInNear([&] {
    ASSERT_TRUE(test::eventually([&] { return health().has_value(); }, 15s)) << service->err();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kDatagrams; ++i) sendDatagram(fd, kBusy, 40000);
    close(fd);
  });
  ASSERT_TRUE(inside) << inside.error().text;
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(trialing); }, 30s)) << service->err();

  service->signal(SIGINT);
  auto exit = service->wait(15s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << exit->err;
  std::vector<std::string> routeCommands;
  for (const std::string& l : fake.lines())
    if (!l.starts_with("ping")) routeCommands.push_back(l);
  std::vector<std::string> expected{line(linuxTools::hostRouteRemove(kBusy))};
  for (const std::string& l : trialOf(fra, "FRAKEY=")) expected.push_back(l);
  EXPECT_EQ(routeCommands, expected);  // the trial undone, AMS never tried
}

}  // namespace
}  // namespace qv
