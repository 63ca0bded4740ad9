// quorvex.exe itself under Wine, driven from Linux: its command line, the
// one-shot modes against the development backend, and the service with its
// API, its capture (through the WinDivert stand-in) and the Windows commands
// of a decision and of its release, as the tool stand-ins received them.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "core/json.hpp"
#include "packet_feed.hpp"
#include "platform/files.hpp"
#include "store/config.hpp"
#include "support/eventually.hpp"
#include "web/page.hpp"
#include "wine_program.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Exit;
using test::WineProgram;
using ToolRun = std::vector<std::string>;

// A relay id with both an ASCII and a typographic apostrophe (U+2019), which
// Windows allows in a file name and PowerShell reads as ends of a quoted text.
const std::string kQuotedID = "o'hare\xE2\x80\x99s";
const std::string kDestination = "203.0.113.7";  // a public address: capture passes it on

class WineService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(test::wineProgramMissing(), ""); }
};

std::string configFor(const std::string& origin) {
  return R"({"api_origin": ")" + origin + R"(", "policy_url": ")" + origin +
         R"(/v1/policy", "probe_target": "127.0.0.1", "interval_seconds": 2, "routes": []})";
}

std::string fileText(const std::string& path) {
  auto text = platform::readFile(path);
  return text ? *text : "";
}

// The tunnel routes that -connect or /activate wrote into config.json.
std::vector<Route> tunnelRoutes(const WineProgram& wine) {
  Config config;
  if (!json::decode(fileText(wine.dataFile("config.json")), config)) return {};
  std::vector<Route> tunnels;
  for (const Route& r : config.Routes)
    if (!r.ConfigPath.empty()) tunnels.push_back(r);
  return tunnels;
}

// The pings a probe of five sends, from `bind` when given.
void addPings(std::vector<ToolRun>& runs, const std::string& bind = "") {
  ToolRun ping{"ping", "-n", "1", "-w", "1500"};
  if (!bind.empty()) ping.insert(ping.end(), {"-S", bind});
  ping.push_back(kDestination);
  runs.insert(runs.end(), 5, ping);
}

// Runs of one ping as one record. Wine now and then fails to start a program
// (seen in the Windows test runs), and a ping that never started leaves no
// record; the count of five per probe is the unit tests' to check, the exact
// argument vectors and the order of everything else are checked here.
std::vector<ToolRun> pingRunsAsOne(std::vector<ToolRun> runs) {
  auto repeatedPing = [](const ToolRun& a, const ToolRun& b) { return a == b && a.front() == "ping"; };
  runs.erase(std::unique(runs.begin(), runs.end(), repeatedPing), runs.end());
  return runs;
}

ToolRun powershell(const std::string& command) {
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
          "-Command",       command};
}

// The JSON text of a Windows path, as -h shows the default configuration.
std::string quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out + "\"";
}

// The service's output on Ctrl+C: a clean exit, nothing printed.
void expectCleanStop(test::Child& service) {
  service.signal(SIGINT);  // arrives as CTRL_C_EVENT
  auto exit = service.wait(30s);
  ASSERT_TRUE(exit) << "still running 30 s after Ctrl+C";
  EXPECT_EQ(exit->status, 0) << exit->err;
  EXPECT_EQ(exit->out, "");
  EXPECT_EQ(exit->err, "");
}

TEST_F(WineService, HelpAndMalformedCommandLines) {
  WineProgram wine(false);
  const std::string own = quoted(WineProgram::windowsPath(wine.dataFile("config.json")));
  const std::string usual = quoted("C:\\ProgramData\\Quorvex\\config.json");
  struct Case {
    std::vector<std::string> args;
    bool ownData;  // else the prefix's usual %ProgramData%
    int status;
    std::string problem;
  } cases[] = {
      {{"-h"}, false, 0, ""},
      {{"-help"}, true, 0, ""},
      {{"-verbose"}, true, 2, "flag provided but not defined: -verbose\n"},
      {{"-check", "-config"}, true, 2, "flag needs an argument: -config\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    wine.setEnv("QV_PROGRAMDATA", c.ownData ? WineProgram::windowsPath(wine.programData()) : "");
    auto exit = wine.run(c.args);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err, c.problem + "Usage of " + WineProgram::windowsPath(wine.programPath()) +
                            ":\n" +
                            "  -check\n    \tvalidar configuração e política\n"
                            "  -config string\n    \tcaminho do config.json (default " +
                            (c.ownData ? own : usual) +
                            ")\n"
                            "  -connect\n    \tobter e guardar os perfis WireGuard\n"
                            "  -destination string\n    \tIP de destino usado com -optimize\n"
                            "  -enroll string\n    \tativar este dispositivo com um convite\n"
                            "  -optimize\n    \tmedir cinco vezes cada rota e ativar a melhor\n");
  }
}

TEST_F(WineService, OneShotModesAgainstTheDevelopmentBackend) {
  test::DevBackend backend({"--invite", "CODE-1", "--server-id", kQuotedID});
  ASSERT_NE(backend.origin(), "");
  WineProgram wine(false);
  wine.writeConfig(configFor(backend.origin()));

  // No -config: the default, in the test's own %ProgramData%.
  Exit enrolled = wine.run({"-enroll", "CODE-1"});
  EXPECT_EQ(enrolled.status, 0) << enrolled.err;
  EXPECT_EQ(enrolled.out, "OK enrolled\n");
  EXPECT_TRUE(fs::exists(wine.dataFile("identity.json")));

  Exit connected = wine.run({"-connect"});
  EXPECT_EQ(connected.status, 0) << connected.err;
  EXPECT_EQ(connected.out, "OK profiles installed\n");
  std::vector<Route> tunnels = tunnelRoutes(wine);
  ASSERT_EQ(tunnels.size(), 2u) << fileText(wine.dataFile("config.json"));
  const std::string ids[] = {kQuotedID, "qv-ams1"};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string file = wine.dataFile("tunnels/" + ids[i] + ".conf");
    EXPECT_EQ(tunnels[i].ConfigPath, WineProgram::windowsPath(file));
    EXPECT_TRUE(fileText(file).starts_with("[Interface]\nPrivateKey = ")) << file;
  }
  EXPECT_EQ(tunnels[0].Name, "FRA-1");

  Exit checked = wine.run({"-check"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out,
            "{\n  \"id\": \"quorvex-selector-v1\",\n  \"version\": 1,\n  \"locked\": true\n}\n");

  // From FRA-1's address the destination is nearest.
  wine.setEnv("QV_PING_TIMES",
              "direct=40," + tunnels[0].BindAddress + "=20," + tunnels[1].BindAddress + "=30");
  Exit optimized = wine.run({"-optimize", "-destination", kDestination});
  EXPECT_EQ(optimized.status, 0) << optimized.err;
  json::Value outcome;
  ASSERT_TRUE(json::decode(optimized.out, outcome)) << optimized.out;
  EXPECT_EQ(outcome["destination"], kDestination);
  EXPECT_EQ(outcome["selected"], "FRA-1");
  ASSERT_EQ(outcome["probes"].size(), 3u);
  const std::pair<std::string, double> measured[] = {{"DIRECT", 40}, {"FRA-1", 20}, {"AMS-1", 30}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(outcome["probes"][i]["route"], measured[i].first);
    EXPECT_EQ(outcome["probes"][i]["rtt_ms"], measured[i].second);
  }

  // Every tunnel down first, each measured between its install and uninstall,
  // the winner installed again.
  const std::string wg = WineProgram::windowsPath(wine.wireguardPath());
  std::vector<ToolRun> expected{{wg, "/uninstalltunnelservice", kQuotedID},
                                {wg, "/uninstalltunnelservice", "qv-ams1"}};
  addPings(expected);
  for (std::size_t i = 0; i < 2; ++i) {
    expected.push_back({"sc.exe", "query", "WireGuardTunnel$" + ids[i]});
    expected.push_back({wg, "/installtunnelservice", tunnels[i].ConfigPath});
    addPings(expected, tunnels[i].BindAddress);
    expected.push_back({wg, "/uninstalltunnelservice", ids[i]});
  }
  expected.push_back({"sc.exe", "query", "WireGuardTunnel$" + kQuotedID});
  expected.push_back({wg, "/installtunnelservice", tunnels[0].ConfigPath});
  EXPECT_EQ(pingRunsAsOne(wine.toolRuns()), pingRunsAsOne(expected));
  EXPECT_EQ(wine.installedTunnels(), std::vector<std::string>{kQuotedID});
}

TEST_F(WineService, WithoutWinDivertTheServiceRunsOnAndActivatesThroughTheApi) {
  test::DevBackend backend({"--invite", "CODE-1"});
  ASSERT_NE(backend.origin(), "");
  WineProgram wine(false);
  wine.writeConfig(configFor(backend.origin()));
  wine.setEnv("QV_PING_TIMES", "direct=40");
  auto service = wine.startService();

  json::Value state = WineProgram::health();
  ASSERT_TRUE(state.is_object()) << service->err();
  EXPECT_EQ(state["platform"], "windows/amd64");
  const std::string captureError = state.value("capture_error", "");
  EXPECT_TRUE(captureError.starts_with("WinDivertOpen: ")) << captureError;

  auto page = WineProgram::request("GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page->body, controlPage);

  auto activated = WineProgram::request("POST", "/activate", R"({"invitation": "CODE-1"})");
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->status, 200);
  EXPECT_EQ(activated->body, "{\"ok\":true,\"routes\":3}\n");
  EXPECT_TRUE(fs::exists(wine.dataFile("identity.json")));
  EXPECT_EQ(tunnelRoutes(wine).size(), 2u);
  // The service runs on: its cycles now measure the new routes.
  EXPECT_TRUE(test::eventually([] { return WineProgram::health()["probes"].size() == 3; }));
  EXPECT_EQ(WineProgram::health().value("capture_error", ""), captureError);

  expectCleanStop(*service);
}

// Captured traffic makes a destination eligible; the decision measures it
// directly and through each tunnel and steers it into the fastest; once
// idle it is released. The whole of it in the Windows commands.
TEST_F(WineService, BusyDestinationIsSteeredThroughTheFastestTunnelAndReleasedWhenIdle) {
  test::DevBackend backend({"--invite", "CODE-1", "--server-id", kQuotedID});
  ASSERT_NE(backend.origin(), "");
  WineProgram wine(true);
  wine.writeConfig(configFor(backend.origin()));
  ASSERT_EQ(wine.run({"-enroll", "CODE-1"}).status, 0);
  ASSERT_EQ(wine.run({"-connect"}).status, 0);
  std::vector<Route> tunnels = tunnelRoutes(wine);
  ASSERT_EQ(tunnels.size(), 2u);
  // A decision's pings follow the trial's host route into a tunnel.
  wine.setEnv("QV_PING_TIMES", "direct=40," + kQuotedID + "=20,qv-ams1=30");
  test::PacketFeed feed;
  wine.setEnv("QV_WINDIVERT_FEED", std::to_string(feed.port()));
  auto service = wine.startService();
  ASSERT_TRUE(feed.accept(30s)) << "the capture never opened: " << WineProgram::health().dump();

  // Eligible at 100 packets within 30 s.
  json::Value state;
  ASSERT_TRUE(feed.send(kDestination, 100));
  ASSERT_TRUE(test::eventually([&] {
    return (state = WineProgram::health()).contains("eligible_destinations");
  })) << state.dump()
      << service->err();
  EXPECT_EQ(state["eligible_destinations"], (json::Value{{kDestination, 100}}));
  EXPECT_FALSE(state.contains("capture_error")) << state.dump();

  // The traffic goes on while the decision runs, however long it takes.
  ASSERT_TRUE(test::eventually(
      [&] {
        return feed.send(kDestination) && (state = WineProgram::health()).contains("decisions");
      },
      120s))
      << state.dump() << service->err();
  EXPECT_EQ(state["decisions"], (json::Value{{kDestination, "FRA-1"}}));

  const std::string wg = WineProgram::windowsPath(wine.wireguardPath());
  const std::string ids[] = {kQuotedID, "qv-ams1"};
  const std::string aliases[] = {"'o''hare\xE2\x80\x99\xE2\x80\x99s'", "'qv-ams1'"};
  const ToolRun removeRoute = powershell(
      "Remove-NetRoute -DestinationPrefix '203.0.113.7/32' -PolicyStore ActiveStore "
      "-Confirm:$false -ErrorAction SilentlyContinue");
  auto addRoute = [&](std::size_t i) {
    return powershell(
        "New-NetRoute -DestinationPrefix '203.0.113.7/32' -InterfaceAlias " + aliases[i] +
        " -NextHop 0.0.0.0 -RouteMetric 1 -PolicyStore ActiveStore -ErrorAction Stop | Out-Null");
  };
  auto allowed = [&](std::size_t i, const std::string& list) {
    return ToolRun{wg, "set", ids[i], "peer", tunnels[i].PeerPublic, "allowed-ips", list};
  };
  const std::string withDestination = "192.0.2.1/32,203.0.113.7/32";
  std::vector<ToolRun> expected{removeRoute};
  addPings(expected);
  for (std::size_t i = 0; i < 2; ++i) {
    expected.push_back({"sc.exe", "query", "WireGuardTunnel$" + ids[i]});
    expected.push_back({wg, "/installtunnelservice", tunnels[i].ConfigPath});
    expected.push_back(allowed(i, withDestination));
    expected.push_back(addRoute(i));
    addPings(expected);
    expected.push_back(removeRoute);
    expected.push_back(allowed(i, "192.0.2.1/32"));
  }
  expected.push_back(allowed(0, withDestination));
  expected.push_back(addRoute(0));
  // The status cycles' pings of the probe target come and go meanwhile.
  auto steering = [&] {
    std::vector<ToolRun> runs;
    for (ToolRun& r : wine.toolRuns())
      if (r.back() != "127.0.0.1") runs.push_back(std::move(r));
    return pingRunsAsOne(std::move(runs));
  };
  expected = pingRunsAsOne(std::move(expected));
  EXPECT_EQ(steering(), expected);

  // Released at the first tick more than 30 s after the last packet.
  for (const ToolRun& r : {removeRoute, allowed(0, "192.0.2.1/32"), allowed(1, "192.0.2.1/32")})
    expected.push_back(r);
  EXPECT_TRUE(test::eventually([&] { return steering().size() >= expected.size(); }, 75s));
  EXPECT_EQ(steering(), expected);
  ASSERT_TRUE(
      test::eventually([&] { return !(state = WineProgram::health()).contains("decisions"); }, 10s))
      << state.dump();
  EXPECT_FALSE(state.contains("eligible_destinations")) << state.dump();

  expectCleanStop(*service);
}

}  // namespace
}  // namespace qv
