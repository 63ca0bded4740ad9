// Real WireGuard tunnels (wireguard-go, in namespaces the test makes) brought
// up and down by the program's own code and tool set: the client namespace's
// resolver is never touched, while a steered destination still goes through
// the tunnel. Needs root and wireguard-go. Where openresolv is installed its
// state is checked too; where it is not, a DNS line that reached wg-quick
// would make the tunnel fail to come up (wg-quick exits 127), which fails
// these tests as well.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "measure/optimize.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "routing/assignments.hpp"
#include "routing/decision.hpp"
#include "routing/toolset.hpp"
#include "routing/tunnel.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "wireguard_pair.hpp"

namespace qv {
namespace {

using test::WireguardPair;

// Empty when the machine can run these tests.
std::string missingRequirement() {
  if (geteuid() != 0) return "needs root for network namespaces and wireguard-go";
  for (const char* tool : {"wireguard-go", "wg-quick", "wg"}) {
    RunOutput r = systemCommandRunner().run(Context::background(), {"which", tool});
    if (!r.ok()) return std::string(tool) + " is missing (scripts/setup.sh installs it)";
  }
  return "";
}

class RealTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = missingRequirement(); !why.empty()) GTEST_SKIP() << why;
    pair_.emplace();
    ASSERT_EQ(pair_->error(), "");
    routeAssignments().byRoute.clear();
    ASSERT_FALSE(installed());
  }
  void TearDown() override { routeAssignments().byRoute.clear(); }

  const Route& route() const { return pair_->route(); }
  bool installed() const {
    return commandRunner().run(Context::background(), tools::tunnelQuery(route().ConfigPath)).ok();
  }

  // The resolver as the namespace sees it, openresolv's state, and what the
  // program keeps on disk: the tunnel file as written, no copy of it left.
  void expectResolverAndFilesUntouched(const char* when) const {
    SCOPED_TRACE(when);
    EXPECT_EQ(pair_->resolvConfSeen(), WireguardPair::kResolvConf);
    EXPECT_EQ(pair_->resolvConfFile(), WireguardPair::kResolvConf);
    EXPECT_EQ(pair_->resolvconfState(), "");
    EXPECT_EQ(hostResolvConf_, readOr("/etc/resolv.conf"));
    EXPECT_EQ(hostBackup_, std::filesystem::exists("/etc/resolv.conf.bak"));
    EXPECT_EQ(readOr(route().ConfigPath), pair_->tunnelFileText());
    const std::string run = platform::joinPath({pair_->dataFolder(), "Quorvex", "run"});
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(run, ec) || !std::filesystem::exists(run));
    if (std::filesystem::exists(run)) {
      EXPECT_EQ(test::modeOf(run), 0700u);
    }
  }

  static std::string readOr(const std::string& path) {
    auto text = platform::readFile(path);
    return text ? *text : "";
  }

  std::optional<WireguardPair> pair_;
  const Context ctx_ = Context::background().withTimeout(std::chrono::minutes(2));
  const std::string hostResolvConf_ = readOr("/etc/resolv.conf");
  const bool hostBackup_ = std::filesystem::exists("/etc/resolv.conf.bak");
};

TEST_F(RealTunnel, UpAndDownLeaveTheResolverAloneAndASteeredDestinationGoesThroughTheTunnel) {
  ASSERT_TRUE(tunnelUp(ctx_, route()));
  EXPECT_TRUE(installed());
  expectResolverAndFilesUntouched("after up");

  // The namespace has no route to the game but the tunnel's host route.
  EXPECT_FALSE(pair_->gameAnswers());
  {
    std::lock_guard lock(routeAssignments().mu);
    routeAssignments().byRoute[route().Name].insert(WireguardPair::kGame);
    ASSERT_TRUE(applyAllowed(route(), ""));
    ASSERT_TRUE(addHostRoute(route(), WireguardPair::kGame));
  }
  // The first echo may wait for the handshake.
  EXPECT_TRUE(test::eventually([&] { return pair_->gameAnswers(); }, std::chrono::seconds(10)));
  expectResolverAndFilesUntouched("while a destination is steered");

  Config config;
  config.Routes = {directRoute(), route()};
  releaseAutomatic(WireguardPair::kGame, config);
  EXPECT_FALSE(pair_->gameAnswers());
  tunnelDown(ctx_, route());
  EXPECT_FALSE(installed());
  expectResolverAndFilesUntouched("after down");
  // wireguard-go ends with its interface.
  EXPECT_TRUE(
      test::eventually([&] { return pair_->processesNear().empty(); }, std::chrono::seconds(10)))
      << pair_->processesNear();
}

TEST_F(RealTunnel, OptimizeAndAnAutomaticDecisionLeaveTheResolverAlone) {
  Config config;
  config.Routes = {directRoute(), route()};

  // -optimize: every tunnel down, each up for its own measurement and down
  // again, the winner up again. Only the tunnel reaches its allowed address.
  Optimization o = optimize(ctx_, WireguardPair::kAllowedAddress, config);
  ASSERT_TRUE(o.status) << o.status.error().text;
  EXPECT_EQ(o.selected.Name, route().Name);
  ASSERT_EQ(o.probes.size(), 2u);
  EXPECT_FALSE(o.probes[0].Success);
  EXPECT_TRUE(o.probes[1].Success) << o.probes[1].Error;
  EXPECT_TRUE(installed());
  expectResolverAndFilesUntouched("after -optimize, with the winner's tunnel up");

  // The decision: the direct path has no answer, the tunnel's trial does, and
  // the commit steers the game into the tunnel.
  Decision d = automaticDecision(ctx_, WireguardPair::kGame, config);
  ASSERT_TRUE(d.status) << d.status.error().text;
  EXPECT_EQ(d.best.Name, route().Name);
  ASSERT_EQ(d.probes.size(), 2u);
  EXPECT_FALSE(d.probes[0].Success);
  EXPECT_TRUE(d.probes[1].Success);
  EXPECT_TRUE(pair_->gameAnswers());
  expectResolverAndFilesUntouched("with a committed decision");

  releaseAutomatic(WireguardPair::kGame, config);
  EXPECT_FALSE(pair_->gameAnswers());
  tunnelDown(ctx_, route());
  EXPECT_FALSE(installed());
  expectResolverAndFilesUntouched("after release and down");
}

// The built program in its -optimize mode, run inside the client namespace
// (it inherits the data folder from the test's environment).
TEST_F(RealTunnel, TheProgramsOptimizeModeLeavesTheResolverAlone) {
  Config c;
  c.APIOrigin = "http://127.0.0.1:1";
  c.PolicyURL = "http://127.0.0.1:1/v1/policy";
  c.ProbeTarget = "192.0.2.10";
  c.IntervalSec = 10;
  c.Routes = {directRoute(), route()};
  const std::string config = pair_->dataFolder() + "/config.json";
  ASSERT_TRUE(platform::writeFileAtomic(config, configText(c)));
  test::Exit e = test::runToEnd(
      {"ip", "netns", "exec", pair_->nearNamespace(), test::builtProgram("quorvex"), "-config",
       config, "-optimize", "-destination", WireguardPair::kAllowedAddress},
      {}, std::chrono::seconds(60));
  EXPECT_EQ(e.status, 0) << e.out << e.err;
  EXPECT_NE(e.out.find("\"selected\": \"" + route().Name + "\""), std::string::npos) << e.out;
  EXPECT_TRUE(installed());
  expectResolverAndFilesUntouched("after quorvex -optimize");

  tunnelDown(ctx_, route());
  EXPECT_FALSE(installed());
  expectResolverAndFilesUntouched("after down");
}

}  // namespace
}  // namespace qv
