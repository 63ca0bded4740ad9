// Route optimisation against a scripted system: tunnels that are installed or
// not, installers that fail, and echo replies per route.
#include "measure/optimize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/sleep.hpp"
#include "routing/toolset.hpp"
#include "routing/tunnel.hpp"
#include "support/scripted_runner.hpp"
#include "support/tunnel_commands.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::ScriptedRunner;

// Every route is pinged at this one address, so the fake tells routes apart only by the bind
// address in the ping command.
const std::string kDest = "192.0.2.10";

// A scripted operating system: which tunnels are installed, what each
// installation answers and the echo replies of each route (told apart by
// their bind address). It answers the tool set of the build, whichever it is.
class FakeSystem {
 public:
  // Each command the code under test runs goes through answer, and runner_.calls() keeps them in
  // order for calls(); the maps used by answer are declared before runner_ and sleeper_, so they
  // are built first and destroyed last.
  explicit FakeSystem(std::vector<Route> routes)
      : routes_(std::move(routes)), runner_([this](const Argv& argv) { return answer(argv); }) {}

  // Replies of the route bound to `bind`, one per echo request, in order;
  // "" is a request without answer. Past the end, no answer.
  void replies(const std::string& bind, std::vector<std::string> r) {
    // Replaces the script for that bind address but leaves its ping counter alone, so call it
    // before any pings are sent.
    replies_[bind] = std::move(r);
  }
  // Outcomes of the tunnel's installations, in order; past the end, success.
  void installs(const std::string& configPath, std::vector<RunOutput> r) {
    // Replaces the outcome list but leaves installCount_ alone, so the next installation still
    // takes the entry at the old count.
    installs_[configPath] = std::move(r);
  }
  // Makes tunnelQuery answer success, standing for a tunnel left installed by an earlier run.
  void markInstalled(const std::string& configPath) { installed_.insert(configPath); }
  const std::set<std::string>& installed() const { return installed_; }
  std::vector<Argv> calls() const { return runner_.calls(); }
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void(const Argv&)> onCall;

 private:
  static bool contains(const std::vector<Argv>& list, const Argv& argv) {
    return std::find(list.begin(), list.end(), argv) != list.end();
  }

  // Walks the routes in order, and the first command that matches answers. Pings match every
  // route, while tunnel commands match only routes with a config path; anything else fails the
  // test.
  RunOutput answer(const Argv& argv) {
    if (onCall) onCall(argv);
    for (const Route& r : routes_) {
      if (argv == tools::ping(kDest, r.BindAddress)) {
        auto& list = replies_[r.BindAddress];
        // The counter picks the reply. With the script {"time=10", "time=12", "", "time=14",
        // "time=12"}, the third ping has n = 2, finds "" and times out.
        std::size_t n = pings_[r.BindAddress]++;
        if (n < list.size() && !list[n].empty()) return ScriptedRunner::ok(list[n]);
        return ScriptedRunner::fail("Request timed out.");
      }
      // Routes with no config path, such as the direct route and the bare routes of
      // ChoosesStrictlyLowestMean, have no tunnel to match.
      if (r.ConfigPath.empty()) continue;
      if (argv == tools::tunnelQuery(r.ConfigPath))
        return installed_.count(r.ConfigPath) ? ScriptedRunner::ok()
                                              : ScriptedRunner::fail("absent");
      if (argv == tools::tunnelInstall(r.ConfigPath)) {
        auto& list = installs_[r.ConfigPath];
        std::size_t n = installCount_[r.ConfigPath]++;
        // Outcomes are used in order, and a success is assumed once the list runs out. Only a
        // successful outcome marks the tunnel installed, so a failure leaves the query answering
        // "absent".
        RunOutput out = n < list.size() ? list[n] : ScriptedRunner::ok();
        if (out.ok()) installed_.insert(r.ConfigPath);
        return out;
      }
      // Succeeds even for a tunnel that is not installed, because the optimizer takes down every
      // tunnel before it measures.
      if (argv == tools::tunnelUninstall(r.ConfigPath)) {
        installed_.erase(r.ConfigPath);
        return ScriptedRunner::ok();
      }
      // The build's extra setup and cleanup commands for a tunnel always succeed and change
      // nothing here.
      if (contains(tools::tunnelCommandSetup(r.ConfigPath), argv) ||
          contains(tools::tunnelCommandCleanup(r.ConfigPath), argv))
        return ScriptedRunner::ok();
    }
    // ADD_FAILURE records the failure and lets the test go on, so the optimizer still gets an
    // answer and the test can report every stray command.
    ADD_FAILURE() << "unexpected command " << ::testing::PrintToString(argv);
    return ScriptedRunner::fail("unexpected");
  }

  std::vector<Route> routes_;
  std::map<std::string, std::vector<std::string>> replies_;
  // Ping counter for each bind address, used as the index into replies_.
  std::map<std::string, std::size_t> pings_;
  std::map<std::string, std::vector<RunOutput>> installs_;
  // Installation counter for each config path, used as the index into installs_.
  std::map<std::string, std::size_t> installCount_;
  std::set<std::string> installed_;
  ScriptedRunner runner_;
  // Keeps each sleep duration the code asks for instead of waiting it out, so the tests run fast
  // and can assert on the waits.
  ScopedSleeper sleeper_{[this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
};

Config configWith(std::vector<Route> routes) {
  Config c;
  c.Routes = std::move(routes);
  return c;
}

// The fourth field is the peer's public key, which WinningTunnelIsInstalledAnewAfterItsMeasurement
// checks through selected.PeerPublic.
Route tunnel(const std::string& name, const std::string& bind) {
  return Route{name, bind, "/data/tunnels/" + name + ".conf", "KEY-" + name};
}

std::vector<std::string> times(std::initializer_list<const char*> t) {
  return {t.begin(), t.end()};
}

// The direct route has no tunnel, so only its five pings run and nothing sleeps. The scripted mean
// is (10 + 12 + 14 + 12) / 4 = 12, because the unanswered request counts for nothing.
TEST(Optimize, DirectAloneRunsNoTunnelCommand) {
  for (bool answers : {true, false}) {
    FakeSystem sys({directRoute()});
    if (answers) sys.replies("", times({"time=10", "time=12", "", "time=14", "time=12"}));
    Optimization r = optimize(Context::background(), kDest, configWith({directRoute()}));
    EXPECT_EQ(sys.calls(), std::vector<Argv>(5, tools::ping(kDest, "")));
    EXPECT_TRUE(sys.sleeps.empty());
    ASSERT_EQ(r.probes.size(), 1u);
    EXPECT_EQ(r.probes[0].Route, "DIRECT");
    // At holds the probe's timestamp, which is always 20 characters long.
    EXPECT_EQ(r.probes[0].At.size(), 20u);
    if (answers) {
      EXPECT_TRUE(r.status);
      EXPECT_EQ(r.selected.Name, "DIRECT");
      EXPECT_TRUE(r.probes[0].Success);
      EXPECT_EQ(r.probes[0].RTTMs, 12);
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().text, "nenhuma rota respondeu");
      EXPECT_EQ(r.selected.Name, "");
      EXPECT_EQ(r.probes[0].Error, "sem respostas válidas");
    }
  }
}

// Routes without tunnels, told apart by their bind address, so that only the
// choice is under test.
TEST(Optimize, ChoosesStrictlyLowestMean) {
  // means are compared exactly and hold 0 for a route with no answers. Success is expected exactly
  // when the mean is not zero.
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> replies;  // per route
    std::vector<double> means;
    int winner;  // -1: none
  } cases[] = {
      {"30/25/25: the first of the equal means",
       {times({"time=30"}), times({"time=25"}), times({"time=25"})},
       {30, 25, 25},
       1},
      {"failed requests do not count against a route",
       {times({"time=26", "time=26", "time=26", "time=26", "time=26"}),
        times({"", "time=20", "", "time=30", ""})},
       {26, 25},
       1},
      {"sum in the order of the runs", {times({"time=0.1", "time=0.2", "time=0.3"})}, {(0.1 + 0.2 + 0.3) / 3}, 0},
      {"a mean of 1e9 or more never wins", {times({"time=1000000000"})}, {1e9}, -1},
      {"just below 1e9 wins", {times({"time=999999999.5"})}, {999999999.5}, 0},
      {"a route without answers is skipped", {times({}), times({"time=40"})}, {0, 40}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Route> routes;
    for (std::size_t i = 0; i < c.replies.size(); ++i)
      routes.push_back(Route{"R" + std::to_string(i), "10.0.0." + std::to_string(i + 1), "", ""});
    FakeSystem sys(routes);
    for (std::size_t i = 0; i < routes.size(); ++i)
      sys.replies(routes[i].BindAddress, c.replies[i]);

    Optimization r = optimize(Context::background(), kDest, configWith(routes));
    ASSERT_EQ(r.probes.size(), routes.size());
    for (std::size_t i = 0; i < routes.size(); ++i) {
      EXPECT_EQ(r.probes[i].Route, routes[i].Name);
      // Exact equality is intended. The "sum in the order of the runs" case holds only if the
      // times are added in run order, 0.1, then 0.2, then 0.3, before dividing by 3.
      EXPECT_EQ(r.probes[i].RTTMs, c.means[i]);
      EXPECT_EQ(r.probes[i].Success, c.means[i] != 0);
    }
    EXPECT_EQ(sys.calls().size(), 5 * routes.size());
    if (c.winner < 0) {
      EXPECT_EQ(r.status.error().text, "nenhuma rota respondeu");
      EXPECT_EQ(r.selected.Name, "");
    } else {
      EXPECT_TRUE(r.status);
      EXPECT_EQ(r.selected.Name, routes[c.winner].Name);
    }
  }
}

// The winner is measured, taken down like every tunnel, then installed a second time at the end.
// Each of the three installations is followed by one 1200 ms wait.
TEST(Optimize, WinningTunnelIsInstalledAnewAfterItsMeasurement) {
  Route slow = tunnel("de-fra", "10.66.0.2");
  Route fast = tunnel("nl-ams", "10.66.1.2");
  std::vector<Route> routes{directRoute(), slow, fast};
  FakeSystem sys(routes);
  sys.markInstalled(fast.ConfigPath);  // left from an earlier run
  sys.replies("", times({"time=40"}));
  sys.replies(slow.BindAddress, times({"time=35"}));
  sys.replies(fast.BindAddress, times({"time=20"}));

  Optimization r = optimize(Context::background(), kDest, configWith(routes));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.selected.Name, "nl-ams");
  EXPECT_EQ(r.selected.PeerPublic, "KEY-nl-ams");

  std::vector<Argv> expected;
  auto append = [&](const std::vector<Argv>& run) {
    expected.insert(expected.end(), run.begin(), run.end());
  };
  // The run starts by taking down both tunnels, whether or not they are installed, before the
  // direct route is measured.
  append(test::tunnelUninstallRun(slow.ConfigPath));
  append(test::tunnelUninstallRun(fast.ConfigPath));
  auto measured = [&](const Route& route) {
    for (int i = 0; i < 5; ++i) expected.push_back(tools::ping(kDest, route.BindAddress));
  };
  auto installed = [&](const Route& route) {
    expected.push_back(tools::tunnelQuery(route.ConfigPath));
    append(test::tunnelInstallRun(route.ConfigPath));
  };
  measured(directRoute());
  installed(slow);
  measured(slow);
  append(test::tunnelUninstallRun(slow.ConfigPath));
  installed(fast);
  measured(fast);
  append(test::tunnelUninstallRun(fast.ConfigPath));
  installed(fast);
  EXPECT_EQ(sys.calls(), expected);
  // Three installations in all, two to measure and one to keep the winner, and one 1200 ms wait
  // per installation.
  EXPECT_EQ(sys.sleeps, (std::vector<std::chrono::milliseconds>{1200ms, 1200ms, 1200ms}));
  EXPECT_EQ(sys.installed(), std::set<std::string>{fast.ConfigPath});
}

// The failed installation's output is trimmed of spaces and newlines and follows "exit status 1: "
// as the probe's error. The route gets no pings and no wait.
TEST(Optimize, FailedInstallationBecomesTheRoutesProbe) {
  Route broken = tunnel("de-fra", "10.66.0.2");
  std::vector<Route> routes{broken, directRoute()};
  FakeSystem sys(routes);
  sys.installs(broken.ConfigPath, {ScriptedRunner::fail("  Unable to open config\n")});
  sys.replies("", times({"time=30"}));

  Optimization r = optimize(Context::background(), kDest, configWith(routes));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.selected.Name, "DIRECT");
  ASSERT_EQ(r.probes.size(), 2u);
  const Probe& p = r.probes[0];
  EXPECT_EQ(p.Route, "de-fra");
  EXPECT_FALSE(p.Success);
  EXPECT_EQ(p.RTTMs, 0);
  EXPECT_EQ(p.Error, "exit status 1: Unable to open config");
  EXPECT_EQ(p.At.size(), 20u);
  EXPECT_TRUE(r.probes[1].Success);

  // Taken down once before the run, never after its failed installation,
  // and never measured.
  std::vector<Argv> calls = sys.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), tools::tunnelUninstall(broken.ConfigPath)), 1);
  const std::vector<Argv> down = test::tunnelUninstallRun(broken.ConfigPath);
  ASSERT_GE(calls.size(), down.size());
  // The broken tunnel's teardown comes first, from the cleanup before any measurement.
  EXPECT_EQ(std::vector<Argv>(calls.begin(), calls.begin() + std::ssize(down)), down);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), tools::ping(kDest, broken.BindAddress)), 0);
  EXPECT_TRUE(sys.sleeps.empty());
}

// Probes keep the order of the routes even when every route fails. The empty installation output
// leaves the error as "exit status 1: ".
TEST(Optimize, NoRouteAnswersStillListsEveryRoute) {
  Route broken = tunnel("de-fra", "10.66.0.2");
  Route silent = tunnel("nl-ams", "10.66.1.2");
  std::vector<Route> routes{directRoute(), broken, silent};
  FakeSystem sys(routes);
  sys.installs(broken.ConfigPath, {ScriptedRunner::fail("")});

  Optimization r = optimize(Context::background(), kDest, configWith(routes));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text, "nenhuma rota respondeu");
  EXPECT_EQ(r.selected, Route{});
  ASSERT_EQ(r.probes.size(), 3u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const Probe& p : r.probes) {
    EXPECT_FALSE(p.Success);
    got.emplace_back(p.Route, p.Error);
  }
  EXPECT_EQ(
      got, (std::vector<std::pair<std::string, std::string>>{{"DIRECT", "sem respostas válidas"},
                                                             {"de-fra", "exit status 1: "},
                                                             {"nl-ams", "sem respostas válidas"}}));
  // With no winner nothing is installed again, so the last commands are the silent tunnel's
  // teardown.
  EXPECT_TRUE(sys.installed().empty());
  // No final install: the run ends with the last tunnel's removal.
  const std::vector<Argv> calls = sys.calls(), down = test::tunnelUninstallRun(silent.ConfigPath);
  ASSERT_GE(calls.size(), down.size());
  EXPECT_EQ(std::vector<Argv>(calls.end() - std::ssize(down), calls.end()), down);
}

// The second installation is the reinstall of the winner. Its failure becomes the status, while
// selected still names the winner and the probes are kept.
TEST(Optimize, WinnerWhoseTunnelDoesNotComeUpAgain) {
  Route fast = tunnel("nl-ams", "10.66.1.2");
  std::vector<Route> routes{directRoute(), fast};
  FakeSystem sys(routes);
  sys.installs(fast.ConfigPath, {ScriptedRunner::ok(), ScriptedRunner::fail("service busy\n")});
  sys.replies("", times({"time=40"}));
  sys.replies(fast.BindAddress, times({"time=20"}));

  Optimization r = optimize(Context::background(), kDest, configWith(routes));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text, "exit status 1: service busy");
  EXPECT_EQ(r.selected, fast);
  ASSERT_EQ(r.probes.size(), 2u);
  EXPECT_TRUE(r.probes[1].Success);
  EXPECT_EQ(r.probes[1].RTTMs, 20);
}

TEST(Optimize, ContextEndingMidwayFailsTheRemainingRoutes) {
  Route later = tunnel("nl-ams", "10.66.1.2");
  std::vector<Route> routes{directRoute(), later};
  FakeSystem sys(routes);
  sys.replies("", times({"time=40", "time=40", "time=40", "time=40", "time=40"}));
  Context ctx = Context::background().withCancel();
  int directPings = 0;
  // onCall runs before each answer, so the context is cancelled after the fifth direct ping has
  // been answered. The direct probe is complete, and the tunnel route is failed before it is
  // measured.
  sys.onCall = [&](const Argv& argv) {
    if (argv == tools::ping(kDest, "") && ++directPings == 5) ctx.cancel();
  };

  Optimization r = optimize(ctx, kDest, configWith(routes));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.selected.Name, "DIRECT");
  ASSERT_EQ(r.probes.size(), 2u);
  EXPECT_EQ(r.probes[1].Route, "nl-ams");
  // The direct route still answered, so the run succeeds even though it was cut short.
  EXPECT_EQ(r.probes[1].Error, "context canceled: ");
}

}  // namespace
}  // namespace qv
