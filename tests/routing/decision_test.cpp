// The automatic decision, its release and the worker, against a scripted
// network: pings answer with the time of the path that the current host route
// selects, and every command is recorded.
#include "routing/decision.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "core/sleep.hpp"
#include "routing/assignments.hpp"
#include "routing/release_queue.hpp"
#include "routing/toolset.hpp"
#include "support/scripted_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_commands.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::operator+;
using test::ScriptedRunner;

// The one destination every test decides on; FakeNetwork answers pings only for this address.
const std::string kDest = "203.0.113.7";
const Route kFra{"FRA", "10.8.0.2", "/data/tunnels/qv-fra.conf", "FRAKEY="};
const Route kAms{"AMS", "10.9.0.2", "/data/tunnels/qv-ams.conf", "AMSKEY="};
// A route with an empty peer key: the decision passes it over without a probe or any command, as
// the preparing-failures test checks.
const Route kNoKey{"NOKEY", "10.7.0.2", "/data/tunnels/qv-nokey.conf", ""};

// Every field but Routes is fixed; the order of Routes matters, since among tunnels with equal
// means the earlier wins.
Config configWith(std::vector<Route> routes) {
  Config c;
  c.APIOrigin = "http://127.0.0.1:1";
  c.PolicyURL = "http://127.0.0.1:1/v1/policy";
  c.ProbeTarget = "192.0.2.1";
  c.IntervalSec = 2;
  c.Routes = std::move(routes);
  return c;
}

// True when another thread cannot take `mu` now (so someone holds it).
template <class Mutex>
bool heldElsewhere(Mutex& mu) {
  // The try_lock runs on another thread because try_lock on a std::mutex the caller already owns
  // is undefined; a successful try is undone at once, so the check leaves the mutex as it found
  // it.
  return !std::async(std::launch::async, [&] {
            if (!mu.try_lock()) return false;
            mu.unlock();
            return true;
          }).get();
}

// The system as the decision sees it. Pings of the destination answer with
// the time of the route whose host route is in place (the direct path
// without one); a missing time means no answer. Single commands can be made
// to fail at their n-th run.
class FakeNetwork {
 public:
  // The config is copied so that host-route commands can be matched to route names by config path.
  explicit FakeNetwork(const Config& config) : config_(config) {}

  // A key with no value means silence; a route missing from the map is silent too.
  std::map<std::string, std::optional<double>>
      times;  // route name -> mean; "DIRECT" without host route
  // Keyed by argv and its run count for that argv, so the commit's second identical peer command
  // can fail while the trial's first succeeds.
  std::map<std::pair<Argv, int>, RunOutput> failures;  // (argv, 1-based run) -> outcome
  // Called before the run is counted or answered, so it sees the locks as they are when each
  // command is issued.
  std::function<void(const Argv&)> onCommand;          // seen before answering

  // Order matters: a scripted failure returns before any state changes, so a failed host route add
  // leaves pings on the previous path. Example: after hostRouteAdd for FRA with times {FRA: 20}, a
  // ping answers "time=20 ms".
  RunOutput operator()(const Argv& argv) {
    if (onCommand) onCommand(argv);
    int run = ++runs_[argv];
    if (auto f = failures.find({argv, run}); f != failures.end()) return f->second;
    // Removing the host route puts pings back on the direct path.
    if (argv == tools::hostRouteRemove(kDest)) via_ = kDirectRoute;
    for (const Route& r : config_.Routes)
      if (argv == tools::hostRouteAdd(kDest, r.ConfigPath)) via_ = r.Name;
    // Only a ping without a source address is answered; the path is chosen by the host route in
    // place, not by the ping's arguments.
    if (argv == tools::ping(kDest, "")) {
      auto t = times.find(via_);
      if (t == times.end() || !t->second)
        return ScriptedRunner::fail("Request timed out.", "exit status 1");
      // ostream's default format keeps these times short, e.g. 37.5 as "37.5" and 40 as "40".
      return ScriptedRunner::ok("64 bytes from " + kDest +
                                ": icmp_seq=1 ttl=57 time=" + format(*t->second) + " ms");
    }
    // Every other command succeeds with empty output.
    return ScriptedRunner::ok();
  }

 private:
  static std::string format(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
  }
  Config config_;
  std::map<Argv, int> runs_;
  // Pings take the direct path until a host route is added.
  std::string via_ = kDirectRoute;
};

class Decide : public ::testing::Test {
 protected:
  void SetUp() override { routeAssignments().byRoute.clear(); }
  void TearDown() override { routeAssignments().byRoute.clear(); }
  // Sleeps become no-ops, so pauses between pings cost no time.
  ScopedSleeper noWaits{[](std::chrono::milliseconds) {}};
};

// A measured path gets five pings without a source address.
std::vector<Argv> pings() {
  return std::vector<Argv>(5, tools::ping(kDest, ""));
}
// A tunnel trial in order: query the tunnel, which the fake reports up so no install follows;
// widen the allowed list; add the host route; ping five times; then undo the route and the list.
std::vector<Argv> trialOf(const Route& r) {
  return std::vector<Argv>{
             tools::tunnelQuery(r.ConfigPath),
             tools::peerAllowed(r.ConfigPath, r.PeerPublic, "192.0.2.1/32," + kDest + "/32"),
             tools::hostRouteAdd(kDest, r.ConfigPath)} +
         pings() +
         std::vector<Argv>{tools::hostRouteRemove(kDest),
                           tools::peerAllowed(r.ConfigPath, r.PeerPublic, "192.0.2.1/32")};
}
// A winning tunnel applies the widened list and the host route again; these are the decision's
// last two commands.
std::vector<Argv> commitOf(const Route& r) {
  return {tools::peerAllowed(r.ConfigPath, r.PeerPublic, "192.0.2.1/32," + kDest + "/32"),
          tools::hostRouteAdd(kDest, r.ConfigPath)};
}
// Any host route is removed first so the five pings take the direct path.
std::vector<Argv> directMeasurement() {
  return std::vector<Argv>{tools::hostRouteRemove(kDest)} + pings();
}

std::vector<std::string> names(const std::vector<Probe>& probes) {
  std::vector<std::string> out;
  for (const Probe& p : probes) out.push_back(p.Route);
  return out;
}

// A tunnel must beat a direct answer by a margin: 3 ms wins, 2.5 ms and equal do not; without a
// direct answer any answering tunnel wins. Between tunnels only a strictly lower mean beats an
// earlier one, so AMS at 29.5 beats FRA at 30.
TEST_F(Decide, WinnerAndMargin) {
  using Times = std::map<std::string, std::optional<double>>;
  struct Case {
    const char* what;
    std::vector<Route> routes;
    Times times;
    std::string winner;  // empty: the decision fails
  } cases[] = {
      {"3 ms faster is enough", {directRoute(), kFra}, {{"DIRECT", 40.0}, {"FRA", 37.0}}, "FRA"},
      {"2.5 ms faster is not", {directRoute(), kFra}, {{"DIRECT", 40.0}, {"FRA", 37.5}}, "DIRECT"},
      {"an equal mean does not win",
       {directRoute(), kFra},
       {{"DIRECT", 40.0}, {"FRA", 40.0}},
       "DIRECT"},
      {"no margin without a direct answer",
       {directRoute(), kFra},
       {{"DIRECT", {}}, {"FRA", 80.0}},
       "FRA"},
      {"equal tunnels: the earlier",
       {directRoute(), kFra, kAms},
       {{"DIRECT", 40.0}, {"FRA", 30.0}, {"AMS", 30.0}},
       "FRA"},
      {"a strictly lower later mean wins",
       {kFra, kAms},
       {{"DIRECT", 40.0}, {"FRA", 30.0}, {"AMS", 29.5}},
       "AMS"},
      {"every tunnel silent: direct", {directRoute(), kFra}, {{"DIRECT", 40.0}}, "DIRECT"},
      {"direct only, answering", {directRoute()}, {{"DIRECT", 12.0}}, "DIRECT"},
      {"direct only, silent", {directRoute()}, {}, ""},
      {"nothing answers", {directRoute(), kFra, kAms}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    routeAssignments().byRoute.clear();
    Config config = configWith(c.routes);
    FakeNetwork net(config);
    net.times = c.times;
    ScriptedRunner runner(std::ref(net));
    // The runner forwards each command to net, which replies according to c.times.
    Decision d = automaticDecision(Context::background(), kDest, config);

    // The direct path first, then each tunnel; the configuration's DIRECT is passed over.
    std::vector<std::string> expectedNames{"DIRECT"};
    // DIRECT is always probed first, even in the case whose routes leave out directRoute(); routes
    // without a config path, like directRoute() itself, get no probe of their own.
    for (const Route& r : c.routes)
      if (!r.ConfigPath.empty()) expectedNames.push_back(r.Name);
    EXPECT_EQ(names(d.probes), expectedNames);
    for (const Probe& p : d.probes) {
      // A probe succeeds exactly when its route has a time; with five equal answers the mean is
      // that time, and 0 when silent.
      std::optional<double> t = c.times.count(p.Route) ? c.times.at(p.Route) : std::nullopt;
      EXPECT_EQ(p.Success, t.has_value()) << p.Route;
      EXPECT_EQ(p.RTTMs, t.value_or(0)) << p.Route;
    }

    // When nothing answers, the decision fails with its error text and an empty best route.
    if (c.winner.empty()) {
      ASSERT_FALSE(d.status);
      EXPECT_EQ(d.status.error().text, "nenhuma rota respondeu");
      EXPECT_EQ(d.best.Name, "");
    } else {
      ASSERT_TRUE(d.status) << d.status.error().text;
      EXPECT_EQ(d.best.Name, c.winner);
    }
    if (c.winner == "DIRECT") {
      // The bare direct route, never the configured one.
      EXPECT_EQ(d.best, directRoute());
    } else if (!c.winner.empty()) {
      // A tunnel winner is the configured route itself, registered with the destination, and its
      // commit closes the command list.
      const Route& w = c.winner == "FRA" ? kFra : kAms;
      EXPECT_EQ(d.best, w);
      EXPECT_EQ(routeAssignments().byRoute[c.winner], std::set<std::string>{kDest});
      std::vector<Argv> calls = runner.calls();
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(std::vector<Argv>(calls.end() - 2, calls.end()), commitOf(w));
    }
    // Only a committed winner keeps the destination; every tunnel tried has a set.
    for (const Route& r : c.routes) {
      if (r.ConfigPath.empty()) continue;
      ASSERT_EQ(routeAssignments().byRoute.count(r.Name), 1u) << r.Name;
      EXPECT_EQ(routeAssignments().byRoute[r.Name].count(kDest), r.Name == c.winner ? 1u : 0u)
          << r.Name;
    }
  }
}

// Every command, the direct measurement included, is checked from another thread; a count of zero
// shows the registry lock is held for the whole decision.
TEST_F(Decide, CommandsOfATrialItsUndoAndTheCommitUnderTheRegistryLock) {
  Config config = configWith({directRoute(), kFra});
  FakeNetwork net(config);
  net.times = {{"DIRECT", 40.0}, {"FRA", 20.0}};
  std::size_t unlocked = 0;
  net.onCommand = [&](const Argv&) { unlocked += !heldElsewhere(routeAssignments().mu); };
  ScriptedRunner runner(std::ref(net));
  Decision d = automaticDecision(Context::background(), kDest, config);
  ASSERT_TRUE(d.status);
  EXPECT_EQ(runner.calls(), directMeasurement() + trialOf(kFra) + commitOf(kFra));
  EXPECT_EQ(unlocked, 0u);
  // The lock is free once the decision has returned.
  EXPECT_FALSE(heldElsewhere(routeAssignments().mu));  // released on the way out
}

// BAD is fastest (10 ms) but fails to get ready, so FRA (30 ms, 10 ms better than direct) must
// win; NOKEY is skipped throughout.
TEST_F(Decide, PreparingFailuresPutTheCandidateOutAndTheNextIsTried) {
  const Route bad{"BAD", "10.6.0.2", "/data/tunnels/qv-bad.conf", "BADKEY="};
  Config config = configWith({directRoute(), kNoKey, bad, kFra});
  const std::string withExtra = "192.0.2.1/32," + kDest + "/32";
  struct Case {
    const char* what;
    std::vector<std::pair<Argv, RunOutput>> failing;  // at their first run
    std::string error;
    std::vector<Argv> badCommands;
  } cases[] = {
      {"tunnelUp",
       {{tools::tunnelQuery(bad.ConfigPath), ScriptedRunner::fail("")},
        {tools::tunnelInstall(bad.ConfigPath),
         ScriptedRunner::fail("  cannot start\n", "exit status 1")}},
       "exit status 1: cannot start",
       std::vector<Argv>{tools::tunnelQuery(bad.ConfigPath)} +
           test::tunnelInstallRun(bad.ConfigPath)},
      {"applyAllowed with the destination",
       {{tools::peerAllowed(bad.ConfigPath, "BADKEY=", withExtra),
         ScriptedRunner::fail("\nno such device\n")}},
       "wg set BAD: no such device",
       {tools::tunnelQuery(bad.ConfigPath),
        tools::peerAllowed(bad.ConfigPath, "BADKEY=", withExtra)}},
      {"addHostRoute, then the list is restored",
       {{tools::hostRouteAdd(kDest, bad.ConfigPath),
         ScriptedRunner::fail("RTNETLINK answers: File exists", "exit status 2")}},
       "exit status 2: RTNETLINK answers: File exists",
       {tools::tunnelQuery(bad.ConfigPath),
        tools::peerAllowed(bad.ConfigPath, "BADKEY=", withExtra),
        tools::hostRouteAdd(kDest, bad.ConfigPath),
        tools::peerAllowed(bad.ConfigPath, "BADKEY=", "192.0.2.1/32")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    routeAssignments().byRoute.clear();
    FakeNetwork net(config);
    net.times = {{"DIRECT", 40.0}, {"BAD", 10.0}, {"FRA", 30.0}};
    // Each listed command fails at its first run only, so FRA's identical commands would still
    // succeed.
    for (const auto& [argv, outcome] : c.failing) net.failures[{argv, 1}] = outcome;
    ScriptedRunner runner(std::ref(net));
    Decision d = automaticDecision(Context::background(), kDest, config);

    ASSERT_TRUE(d.status);
    EXPECT_EQ(d.best.Name, "FRA");
    // BAD still gets a probe, recorded as failed, so the probe list shows every tunnel that was
    // tried.
    ASSERT_EQ(names(d.probes), (std::vector<std::string>{"DIRECT", "BAD", "FRA"}));
    const Probe& failed = d.probes[1];
    EXPECT_FALSE(failed.Success);
    EXPECT_EQ(failed.RTTMs, 0);
    EXPECT_EQ(failed.Error, c.error);
    // Only the length is checked, matching a timestamp in the sample's form: the time itself
    // varies.
    EXPECT_EQ(failed.At.size(), std::string("2026-03-01T18:04:05Z").size());
    // A failed probe leaves rtt_ms out of its JSON entirely rather than writing 0.
    EXPECT_EQ(json::encode(failed).find("rtt_ms"), std::string::npos);
    // The route without a peer key is never touched; the next tunnel is tried.
    EXPECT_EQ(runner.calls(), directMeasurement() + c.badCommands + trialOf(kFra) + commitOf(kFra));
    EXPECT_EQ(routeAssignments().byRoute.count("NOKEY"), 0u);
    // BAD keeps an entry, but the destination was taken back out after its failure.
    EXPECT_EQ(routeAssignments().byRoute.at("BAD").size(), 0u);
  }
}

// Run 2 targets the commit's copy of a command, since run 1 belongs to FRA's successful trial.
TEST_F(Decide, FailedCommitKeepsTheDestinationRegistered) {
  Config config = configWith({directRoute(), kFra});
  const std::string withDest = "192.0.2.1/32," + kDest + "/32";
  struct Case {
    const char* what;
    Argv failing;
    int run;
    RunOutput outcome;
    std::string error;
    std::vector<Argv> commit;
  } cases[] = {
      {"applyAllowed",
       tools::peerAllowed(kFra.ConfigPath, "FRAKEY=", withDest),
       2,
       ScriptedRunner::fail("Unable to modify interface\n"),
       "wg set FRA: Unable to modify interface",
       {tools::peerAllowed(kFra.ConfigPath, "FRAKEY=", withDest)}},
      {"addHostRoute", tools::hostRouteAdd(kDest, kFra.ConfigPath), 2,
       ScriptedRunner::fail("RTNETLINK answers: File exists\n", "exit status 2"),
       "exit status 2: RTNETLINK answers: File exists", commitOf(kFra)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    routeAssignments().byRoute.clear();
    FakeNetwork net(config);
    net.times = {{"DIRECT", 40.0}, {"FRA", 20.0}};
    // A failing peer command stops the commit before the host route, so that case's commit is one
    // command long.
    net.failures[{c.failing, c.run}] = c.outcome;
    ScriptedRunner runner(std::ref(net));
    Decision d = automaticDecision(Context::background(), kDest, config);
    ASSERT_FALSE(d.status);
    EXPECT_EQ(d.status.error().text, c.error);
    EXPECT_EQ(d.best, Route{});
    EXPECT_EQ(names(d.probes), (std::vector<std::string>{"DIRECT", "FRA"}));
    EXPECT_EQ(runner.calls(), directMeasurement() + trialOf(kFra) + c.commit);
    // The destination stays registered after the failure, so a later release still finds it and
    // undoes it.
    EXPECT_EQ(routeAssignments().byRoute["FRA"], std::set<std::string>{kDest});
  }
}

// Release removes the host route once, then rewrites the list of every configured route with an
// entry, even an empty one; routes with no entry get no command and no entry, unconfigured ones
// are left alone, and failures stop nothing.
TEST_F(Decide, ReleaseRewritesEveryConfiguredRouteWithASet) {
  const Route fresh{"NEW", "10.5.0.2", "/data/tunnels/qv-new.conf", "NEWKEY="};
  auto& byRoute = routeAssignments().byRoute;
  byRoute["FRA"] = {kDest, "198.51.100.20"};
  byRoute["AMS"] = {};
  byRoute["GONE"] = {kDest};  // no longer configured: left alone
  Config config = configWith({directRoute(), kFra, fresh, kAms});
  // Failures change nothing: every step runs.
  ScriptedRunner runner([](const Argv&) { return ScriptedRunner::fail("boom"); });
  releaseAutomatic(kDest, config);
  EXPECT_EQ(runner.calls(),
            (std::vector<Argv>{
                tools::hostRouteRemove(kDest),
                tools::peerAllowed(kFra.ConfigPath, "FRAKEY=", "192.0.2.1/32,198.51.100.20/32"),
                tools::peerAllowed(kAms.ConfigPath, "AMSKEY=", "192.0.2.1/32")}));
  EXPECT_EQ(byRoute["FRA"], std::set<std::string>{"198.51.100.20"});
  EXPECT_EQ(byRoute["GONE"], std::set<std::string>{kDest});
  // NEW had no entry, so release neither rewrote its list nor created an entry for it.
  EXPECT_EQ(byRoute.count("NEW"), 0u);
  EXPECT_FALSE(heldElsewhere(routeAssignments().mu));
}

TEST_F(Decide, ReleaseAfterATunnelDecisionTakesItAllBack) {
  Config config = configWith({directRoute(), kFra});
  FakeNetwork net(config);
  net.times = {{"DIRECT", 40.0}, {"FRA", 20.0}};
  ScriptedRunner runner(std::ref(net));
  ASSERT_TRUE(automaticDecision(Context::background(), kDest, config).status);
  std::size_t before = runner.calls().size();
  releaseAutomatic(kDest, config);
  std::vector<Argv> calls = runner.calls();
  // Only the commands after the decision are compared: the release of what it committed.
  EXPECT_EQ(std::vector<Argv>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
            (std::vector<Argv>{tools::hostRouteRemove(kDest),
                               tools::peerAllowed(kFra.ConfigPath, "FRAKEY=", "192.0.2.1/32")}));
  EXPECT_TRUE(routeAssignments().byRoute["FRA"].empty());
}

// Releases carried out off the service loop keep their order, and never
// undo a decision that came after them.
TEST_F(Decide, OwedReleasesRunInOrderAndADecisionSettlesItsOwnFirst) {
  const std::string other = "198.51.100.20";
  Config config = configWith({directRoute(), kFra});
  routeAssignments().byRoute["FRA"] = {kDest, other};
  FakeNetwork net(config);
  net.times = {{"DIRECT", 40.0}, {"FRA", 20.0}};
  ScriptedRunner runner(std::ref(net));

  ReleaseQueue queue(false);
  // Two releases are owed, for other first and then for kDest.
  queue.post(other, config);
  queue.post(kDest, config);
  EXPECT_EQ(queue.owed(), 2u);
  {
    // What a decision for kDest does first, under the registry lock.
    std::lock_guard held(routeAssignments().mu);
    // Settling runs only kDest's owed release, at once: its host route goes and FRA's list keeps
    // other; other stays owed.
    queue.settle(kDest);
  }
  EXPECT_EQ(runner.calls(), (std::vector<Argv>{tools::hostRouteRemove(kDest),
                                               tools::peerAllowed(kFra.ConfigPath, "FRAKEY=",
                                                                  "192.0.2.1/32," + other + "/32")}));
  EXPECT_EQ(queue.owed(), 1u);
  // A deadline of now returns without waiting, false while a release is still owed.
  EXPECT_FALSE(queue.waitIdle(SteadyClock::now()));  // the other is still owed

  // runNext carries out the next owed release and reports whether there was one.
  EXPECT_TRUE(queue.runNext());
  EXPECT_FALSE(queue.runNext());  // nothing left
  EXPECT_TRUE(queue.waitIdle(SteadyClock::now()));
  EXPECT_EQ(runner.calls().back(), tools::peerAllowed(kFra.ConfigPath, "FRAKEY=", "192.0.2.1/32"));
  EXPECT_TRUE(routeAssignments().byRoute["FRA"].empty());
  EXPECT_FALSE(heldElsewhere(routeAssignments().mu));
}

// The process-wide queue has its own worker; waitIdle gives it up to 30 s.
TEST_F(Decide, TheProcessWorkerCarriesOutOwedReleasesAndDecisionsComeAfterThem) {
  Config config = configWith({directRoute(), kFra});
  FakeNetwork net(config);
  net.times = {{"DIRECT", 40.0}, {"FRA", 20.0}};
  ScriptedRunner runner(std::ref(net));

  // The worker carries it out by itself.
  routeAssignments().byRoute["FRA"] = {kDest};
  releaseQueue().post(kDest, config);
  ASSERT_TRUE(releaseQueue().waitIdle(SteadyClock::now() + 30s));
  const std::vector<Argv> release{tools::hostRouteRemove(kDest),
                                  tools::peerAllowed(kFra.ConfigPath, "FRAKEY=", "192.0.2.1/32")};
  EXPECT_EQ(runner.calls(), release);

  // Owed again, and a decision for the same destination starts at once:
  // whoever gets the registry first, the release comes before the decision.
  routeAssignments().byRoute["FRA"] = {kDest};
  releaseQueue().post(kDest, config);
  // Whichever runs first, a decision settles its destination's owed release before measuring, so
  // the release appears once before the decision's commands.
  Decision d = automaticDecision(Context::background(), kDest, config);
  ASSERT_TRUE(d.status);
  EXPECT_EQ(d.best.Name, "FRA");
  EXPECT_EQ(runner.calls(), release + release + directMeasurement() + trialOf(kFra) + commitOf(kFra));
  EXPECT_EQ(routeAssignments().byRoute["FRA"], std::set<std::string>{kDest});
  EXPECT_TRUE(releaseQueue().waitIdle(SteadyClock::now()));
}

// Adds a scratch folder for configuration files and the operation lock that decisionWorker takes.
class Worker : public Decide {
 protected:
  test::TempDir dir;
  std::shared_ptr<std::mutex> operationLock = std::make_shared<std::mutex>();
};

// A configuration that cannot be loaded gives exactly one result with loadConfig's own error, no
// probes, no commands, and the lock free again.
TEST_F(Worker, UnloadableConfigurationGivesNoProbesAndTheError) {
  ScriptedRunner runner;
  auto results = std::make_shared<Channel<DecisionResult>>(64);
  const std::string path = dir.file("missing.json");
  decisionWorker(kDest, operationLock, path, Context::background(), results);
  auto r = results->tryReceive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->destination, kDest);
  EXPECT_EQ(r->best, Route{});
  EXPECT_FALSE(r->probes.has_value());
  ASSERT_TRUE(r->err);
  EXPECT_EQ(r->err->text, loadConfig(path).error().text);
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_FALSE(results->ready());
  EXPECT_FALSE(heldElsewhere(*operationLock));
}

// Direct (15 ms) beats FRA (40 ms), so no commit follows and FRA's trial is the last command; the
// results channel holds one item and is already full, so the worker blocks delivering.
TEST_F(Worker, HoldsTheOperationLockUntilItsResultIsDelivered) {
  dir.write("config.json", json::encode(configWith({directRoute(), kFra})));
  Config config = *loadConfig(dir.file("config.json"));
  FakeNetwork net(config);
  net.times = {{"DIRECT", 15.0}, {"FRA", 40.0}};
  // The worker's commands run under operationLock and then the registry lock.
  std::size_t unlocked = 0;
  net.onCommand = [&](const Argv&) {
    // Each command must find both the operation lock and the registry lock held.
    unlocked += !heldElsewhere(*operationLock) + !heldElsewhere(routeAssignments().mu);
  };
  ScriptedRunner runner(std::ref(net));

  // A full queue: the worker must wait to deliver, still holding the lock.
  auto results = std::make_shared<Channel<DecisionResult>>(1);
  // Fills the only slot, in field order destination, best, probes and error.
  ASSERT_TRUE(results->offer(DecisionResult{"earlier", {}, std::nullopt, std::nullopt}));
  // The loop below waits, at most 5 s, until the worker has issued all its commands, and then
  // checks for about 20 ms that the lock is still held.
  std::thread worker(decisionWorker, kDest, operationLock, dir.file("config.json"),
                     Context::background(), results);
  // Until the worker has run its last command, and a while after it: the
  // lock stays taken while the queue is full.
  for (auto until = SteadyClock::now() + 5s;
       runner.calls().size() < directMeasurement().size() + trialOf(kFra).size() &&
       SteadyClock::now() < until;)
    std::this_thread::yield();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(heldElsewhere(*operationLock));
    std::this_thread::sleep_for(1ms);
  }
  auto earlier = results->tryReceive();
  EXPECT_EQ(earlier ? earlier->destination : "", "earlier");
  // Taking "earlier" freed the slot, so the worker delivers and then releases the lock.
  auto r = results->receive(Context::background().withTimeout(10s));
  worker.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(heldElsewhere(*operationLock));
  EXPECT_EQ(r->destination, kDest);
  EXPECT_FALSE(r->err);
  EXPECT_EQ(r->best, directRoute());
  ASSERT_TRUE(r->probes);
  EXPECT_EQ(names(*r->probes), (std::vector<std::string>{"DIRECT", "FRA"}));
  EXPECT_EQ(unlocked, 0u);
}

}  // namespace
}  // namespace qv
