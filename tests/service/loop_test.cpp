// The service loop's event handling with a controllable clock and fake
// operations, and destination activity tracking.
#include "service/loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "capture/destination.hpp"
#include "core/json.hpp"
#include "routing/toolset.hpp"
#include "support/ipv4.hpp"
#include "support/scripted_runner.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

const char* kConfig = R"({"api_origin": "a", "policy_url": "p", "probe_target": "t", "interval_seconds": 5})";

class Loop : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::shared_ptr<ServiceShared> shared = std::make_shared<ServiceShared>();
  SteadyClock::time_point now = SteadyClock::time_point{} + 1000h;
  std::vector<std::string> cycles, releases, decisions;
  Context ctx = Context::background().withCancel();
  std::unique_ptr<ServiceLoop> loop;

  void SetUp() override {
    dir.write("config.json", kConfig);
    Config startup = *loadConfig(dir.file("config.json"));
    startup.ProbeTarget = "startup";
    LoopOps ops;
    ops.cycle = [this](const Context&, State&, const Config& c) { cycles.push_back(c.ProbeTarget); };
    ops.release = [this](const std::string& d, const Config& c) { releases.push_back(d + "@" + c.ProbeTarget); };
    ops.startDecision = [this](const std::string& d) { decisions.push_back(d); };
    ops.shutdownServer = [](SteadyClock::time_point) -> Status { return {}; };
    ops.now = [this] { return now; };
    loop = std::make_unique<ServiceLoop>(dir.file("config.json"), startup, ctx, shared, ops);
  }

  // One captured packet to d, handled as the loop handles the queue.
  void arrive(ServiceLoop& l, const std::string& d) {
    ASSERT_TRUE(shared->destinationQueue.offer(test::ipv4(d)));
    l.onArrivals();
  }
  void packets(const std::string& d, int n, SteadyClock::duration gap = 10ms) {
    for (int i = 0; i < n; ++i) {
      arrive(*loop, d);
      now += gap;
    }
  }
  std::map<std::string, std::int64_t> eligible() {
    std::shared_lock l(shared->state.mu);
    return shared->state.Eligible;
  }
};

TEST(Ticker, TicksNeverPileUp) {
  auto t0 = SteadyClock::time_point{} + 1h;
  Ticker t(2s, t0);
  EXPECT_FALSE(t.due(t0 + 1999ms));
  EXPECT_TRUE(t.due(t0 + 2s));
  t.take(t0 + 2s);
  EXPECT_EQ(t.next(), t0 + 4s);
  // A step of 7.5 s: one tick is waiting, taken late; the next keeps the phase.
  EXPECT_TRUE(t.due(t0 + 9500ms));
  t.take(t0 + 9500ms);
  EXPECT_EQ(t.next(), t0 + 10s);
  EXPECT_FALSE(t.due(t0 + 9999ms));
}

// interval_seconds has no upper bound: a period the clock cannot hold in
// nanoseconds is a tick that never comes, not one that comes at once.
TEST(Ticker, PeriodsBeyondTheClockNeverTick) {
  const auto t0 = SteadyClock::time_point{} + 1h;
  const auto century = std::chrono::hours(24 * 365 * 100);
  for (std::int64_t seconds : {std::int64_t{9'223'372'037}, std::int64_t{10'000'000'000},
                               std::int64_t{36'028'797'018'963'968}, INT64_MAX}) {
    Ticker t(Ticker::period(seconds), t0);
    EXPECT_GT(t.next(), t0 + century) << seconds;
    EXPECT_FALSE(t.due(t0 + century)) << seconds;
    t.take(t0 + 2 * century);  // taking a late tick neither divides by zero nor goes back
    EXPECT_GT(t.next(), t0 + 2 * century) << seconds;
  }
  EXPECT_EQ(Ticker::period(2), 2s);
  EXPECT_EQ(Ticker::period(3600), 3600s);
}

TEST_F(Loop, TickReloadsConfigurationRunsCycleAndReleasesIdleDestinations) {
  packets("198.51.100.20", 100);
  now += 31s;
  loop->onTick();
  EXPECT_EQ(cycles, std::vector<std::string>{"t"});
  EXPECT_EQ(releases, std::vector<std::string>{"198.51.100.20@t"});
}

TEST_F(Loop, TickWithFailedReloadSkipsCycleAndReleasesWithStartupConfiguration) {
  packets("198.51.100.20", 100);
  dir.write("config.json", "{ broken");
  now += 31s;
  loop->onTick();
  EXPECT_TRUE(cycles.empty());
  EXPECT_EQ(releases, std::vector<std::string>{"198.51.100.20@startup"});
}

TEST_F(Loop, DecisionResultReplacesProbesAndRecordsRoute) {
  packets("198.51.100.20", 100);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_TRUE(loop->tracker().pending("198.51.100.20"));

  DecisionResult ok{"198.51.100.20", Route{"FRA", "", "/t/fra.conf", "K"},
                    std::vector<Probe>{Probe{"DIRECT", 40, true, "x", ""}, Probe{"FRA", 30, true, "x", ""}}, {}};
  loop->onResult(ok);
  EXPECT_FALSE(loop->tracker().pending("198.51.100.20"));
  {
    std::shared_lock l(shared->state.mu);
    EXPECT_EQ(shared->state.Decisions.at("198.51.100.20"), "FRA");
    ASSERT_TRUE(shared->state.Probes);
    EXPECT_EQ(shared->state.Probes->size(), 2u);
    EXPECT_FALSE(shared->state.Updated.empty());
  }
  // A failed result whose worker could not load the configuration: probes
  // become null, nothing is recorded.
  loop->onResult(DecisionResult{"203.0.113.7", {}, std::nullopt, Error{"configuração incompleta"}});
  std::shared_lock l(shared->state.mu);
  EXPECT_FALSE(shared->state.Probes);
  EXPECT_EQ(shared->state.Decisions.count("203.0.113.7"), 0u);
  EXPECT_NE(json::encode(shared->state).find("\"probes\":null"), std::string::npos);
}

TEST_F(Loop, NinetyNinePacketsAreNotEnoughTheHundredthStartsOneDecision) {
  packets("198.51.100.20", 99);
  EXPECT_TRUE(decisions.empty());
  EXPECT_TRUE(eligible().empty());
  packets("198.51.100.20", 1);
  EXPECT_EQ(decisions, std::vector<std::string>{"198.51.100.20"});
  EXPECT_EQ(eligible().at("198.51.100.20"), 100);
  packets("198.51.100.20", 50);  // still pending: no second worker, the count follows
  EXPECT_EQ(decisions.size(), 1u);
  EXPECT_EQ(eligible().at("198.51.100.20"), 150);
}

TEST_F(Loop, ArrivalsTakenTogetherAreCountedAtOneTimeAndPublishedOnce) {
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(shared->destinationQueue.offer(test::ipv4("198.51.100.20")));
  ASSERT_TRUE(shared->destinationQueue.offer(test::ipv4("198.51.100.21")));
  loop->onArrivals();
  EXPECT_EQ(decisions, std::vector<std::string>{"198.51.100.20"});
  EXPECT_EQ(eligible(), (std::map<std::string, std::int64_t>{{"198.51.100.20", 150}}));
  now += 30s;  // all 150 at one time, exactly at the cutoff: they stay together
  packets("198.51.100.20", 1);
  EXPECT_EQ(loop->tracker().windowSize(test::ipv4("198.51.100.20")), 151u);
  now += 1ns;  // and leave together
  packets("198.51.100.20", 1);
  EXPECT_EQ(loop->tracker().windowSize(test::ipv4("198.51.100.20")), 2u);
  EXPECT_EQ(decisions.size(), 1u);
}

TEST_F(Loop, WindowKeepsATimeExactlyThirtySecondsOld) {
  packets("198.51.100.20", 99, 0s);
  now += 30s;  // the 99 are exactly at the cutoff: they stay
  packets("198.51.100.20", 1, 0s);
  EXPECT_EQ(loop->tracker().windowSize(test::ipv4("198.51.100.20")), 100u);
  EXPECT_EQ(decisions.size(), 1u);

  now += 1ns;  // now the first 99 are older than the window
  packets("198.51.100.20", 1);
  EXPECT_EQ(loop->tracker().windowSize(test::ipv4("198.51.100.20")), 2u);
  EXPECT_EQ(eligible().at("198.51.100.20"), 100);  // keeps its last count until expiry
}

TEST_F(Loop, ExpiryHappensOnlyAfterMoreThanThirtySecondsOfSilence) {
  packets("198.51.100.20", 100, 0s);
  now += 30s;
  loop->onTick();
  EXPECT_TRUE(releases.empty());
  EXPECT_EQ(loop->tracker().tracked(), 1u);
  now += 1ns;
  loop->onTick();
  EXPECT_EQ(releases, std::vector<std::string>{"198.51.100.20@t"});
  EXPECT_EQ(loop->tracker().tracked(), 0u);
}

TEST_F(Loop, DecidedDestinationGetsNoSecondDecisionUntilExpired) {
  packets("198.51.100.20", 100);
  loop->onResult(DecisionResult{"198.51.100.20", directRoute(), std::vector<Probe>{}, {}});
  packets("198.51.100.20", 200);
  EXPECT_EQ(decisions.size(), 1u);

  now += 31s;
  loop->onTick();  // forgotten: window, eligibility and decision
  EXPECT_TRUE(eligible().empty());
  packets("198.51.100.20", 100);
  EXPECT_EQ(decisions.size(), 2u);
}

TEST_F(Loop, FailedDecisionIsRetriedAtTheNextPacket) {
  packets("198.51.100.20", 100);
  loop->onResult(DecisionResult{"198.51.100.20", {}, std::vector<Probe>{}, Error{"nenhuma rota respondeu"}});
  EXPECT_EQ(decisions.size(), 1u);
  packets("198.51.100.20", 1);
  EXPECT_EQ(decisions.size(), 2u);
}

TEST_F(Loop, ExpiryDuringPendingDecisionKeepsThePendingMark) {
  packets("198.51.100.20", 100);
  now += 31s;
  loop->onTick();
  EXPECT_TRUE(loop->tracker().pending("198.51.100.20"));
  packets("198.51.100.20", 150);  // a fresh window, but the first result has not arrived
  EXPECT_EQ(decisions.size(), 1u);
  loop->onResult(DecisionResult{"198.51.100.20", directRoute(), std::vector<Probe>{}, {}});
  std::shared_lock l(shared->state.mu);
  EXPECT_EQ(shared->state.Decisions.at("198.51.100.20"), "DIRECT");  // applied all the same
}

// Only a destination whose decision was started can hold routing of ours; a
// decision that was still running when its destination expired may commit
// afterwards, so that destination is released again at its next expiry.
TEST_F(Loop, ReleaseOnlyWhatADecisionMayHaveSteered) {
  packets("198.51.100.20", 100);  // decision started, still pending
  packets("198.51.100.21", 2);    // seen, never decided
  now += 31s;
  loop->onTick();
  EXPECT_EQ(releases, std::vector<std::string>{"198.51.100.20@t"});
  EXPECT_EQ(loop->tracker().tracked(), 0u);

  loop->onResult(DecisionResult{"198.51.100.20", Route{"FRA", "", "/t/fra.conf", "K"}, std::vector<Probe>{}, {}});
  packets("198.51.100.20", 1);
  now += 31s;
  loop->onTick();
  EXPECT_EQ(releases, (std::vector<std::string>{"198.51.100.20@t", "198.51.100.20@t"}));

  packets("198.51.100.20", 1);  // released while nothing was pending: done with it
  now += 31s;
  loop->onTick();
  EXPECT_EQ(releases.size(), 2u);
}

// Many hosts seen once or twice (QUIC, voice, peer-to-peer) expire in one
// tick; the real release runs for the one decided destination only.
TEST_F(Loop, TenThousandDestinationsSeenOnceExpireWithoutACommand) {
  test::ScriptedRunner runner;
  LoopOps ops;
  ops.cycle = [](const Context&, State&, const Config&) {};
  ops.release = releaseAutomatic;
  ops.startDecision = [](const std::string&) {};
  ops.shutdownServer = [](SteadyClock::time_point) -> Status { return {}; };
  ops.now = [this] { return now; };
  ServiceLoop quiet(dir.file("config.json"), *loadConfig(dir.file("config.json")), ctx, shared, ops);
  for (int i = 0; i < 10'000; ++i)
    arrive(quiet, "198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  for (int i = 0; i < 100; ++i) arrive(quiet, "203.0.113.7");
  ASSERT_EQ(quiet.tracker().tracked(), 10'001u);

  now += 31s;
  quiet.onTick();
  EXPECT_EQ(quiet.tracker().tracked(), 0u);
  EXPECT_EQ(runner.calls(), std::vector<Argv>{tools::hostRouteRemove("203.0.113.7")});
  EXPECT_TRUE(eligible().empty());
}

// All windows share one log of arrivals: each must still count exactly its
// own, drop them at its own cutoff, and a forgotten window must leave nothing
// in the log that a later step could touch.
TEST(ActivityTracker, WindowsSharingOneLogKeepTheirOwnExactCounts) {
  ActivityTracker tracker;
  State state;
  const auto t0 = SteadyClock::time_point{} + 1000h;
  const std::uint32_t a = test::ipv4("198.51.100.1"), b = test::ipv4("198.51.100.2"),
                      c = test::ipv4("198.51.100.3");
  auto step = [&](std::uint32_t d, int n, SteadyClock::time_point t) {
    for (int i = 0; i < n; ++i) tracker.packetStep(d, t);
    (void)tracker.publish(state);
  };
  step(a, 600, t0);  // more at one time than one entry of the log counts
  step(b, 50, t0 + 10s);
  step(c, 1, t0 + 20s);
  step(b, 1, t0 + 30s);  // a's arrivals are exactly at the cutoff: they stay
  EXPECT_EQ(tracker.windowSize(a), 600u);
  EXPECT_EQ(tracker.windowSize(b), 51u);
  step(c, 1, t0 + 30s + 1ns);
  EXPECT_EQ(tracker.windowSize(a), 0u);
  EXPECT_EQ(tracker.windowSize(b), 51u);
  EXPECT_EQ(tracker.windowSize(c), 2u);
  step(c, 1, t0 + 40s + 1ns);
  EXPECT_EQ(tracker.windowSize(b), 1u);
  EXPECT_EQ(tracker.windowSize(c), 3u);

  Expiry expired = tracker.idleExpiry(t0 + 60s + 2ns, state);  // a and b silent for more than 30 s
  EXPECT_EQ(expired.forgotten, 2u);
  EXPECT_EQ(expired.release, std::vector<std::string>{"198.51.100.1"});
  EXPECT_EQ(tracker.tracked(), 1u);
  step(a, 1, t0 + 61s);  // a fresh window
  step(b, 2, t0 + 200s);  // everything before is out of every window
  EXPECT_EQ(tracker.windowSize(a), 0u);
  EXPECT_EQ(tracker.windowSize(b), 2u);
  EXPECT_EQ(tracker.windowSize(c), 0u);
}

// The counts, eligibility and expiry against the rules applied literally
// (each destination's own list of times), over a long mixed run with times
// that often land exactly on a cutoff.
TEST(ActivityTracker, CountsAsAListOfTimesPerDestinationWould) {
  ActivityTracker tracker;
  State state;
  std::map<std::uint32_t, std::deque<SteadyClock::time_point>> model;
  std::map<std::string, std::int64_t> eligible;
  std::set<std::string> pending;
  std::minstd_rand random(11);
  // Mostly short gaps, now and then a jump of seconds up to a whole window.
  const SteadyClock::duration gaps[] = {0ns, 0ns, 0ns, 1ns, 10ms, 10ms, 100ms};
  const SteadyClock::duration jumps[] = {5s, 10s, 30s};
  auto now = SteadyClock::time_point{} + 1000h;
  for (int i = 0; i < 40'000; ++i) {
    now += random() % 1000 == 0 ? jumps[random() % std::size(jumps)] : gaps[random() % std::size(gaps)];
    if (random() % 500 == 0) {
      Expiry expired = tracker.idleExpiry(now, state);
      std::size_t forgotten = 0;
      for (auto it = model.begin(); it != model.end();) {
        if (now - it->second.back() > kWindow) {
          eligible.erase(destinationText(it->first));
          it = model.erase(it);
          ++forgotten;
        } else {
          ++it;
        }
      }
      ASSERT_EQ(expired.forgotten, forgotten) << i;
      ASSERT_EQ(tracker.tracked(), model.size()) << i;
      continue;
    }
    // Four busy destinations and forty quiet ones.
    const std::uint32_t d = test::ipv4("198.51.100.0") + (random() % 5 == 0 ? random() % 40 : random() % 4);
    tracker.packetStep(d, now);
    auto& times = model[d];
    while (!times.empty() && times.front() < now - kWindow) times.pop_front();
    times.push_back(now);
    ASSERT_EQ(tracker.windowSize(d), times.size()) << i;
    std::vector<std::string> due;
    if (times.size() >= kEligiblePackets) {
      std::string text = destinationText(d);
      eligible[text] = static_cast<std::int64_t>(times.size());
      if (pending.insert(text).second) due.push_back(text);
    }
    ASSERT_EQ(tracker.publish(state), due) << i;
    ASSERT_EQ(state.Eligible, eligible) << i;
  }
  EXPECT_GE(pending.size(), 4u);  // the run did reach eligibility
}

TEST_F(Loop, RunReturnsTheServerErrorAndEndsTheServiceContext) {
  ASSERT_TRUE(shared->serverErrors.offer(Error{"listen tcp 127.0.0.1:17890: bind: address already in use"}));
  Status st = loop->run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "listen tcp 127.0.0.1:17890: bind: address already in use");
  EXPECT_TRUE(ctx.done());
}

TEST_F(Loop, RunHandlesEveryQueuedDestination) {
  // More than the loop takes from the queue at once.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(shared->destinationQueue.offer(test::ipv4("198.51.100.20")));
  std::thread runner([&] { (void)loop->run(); });
  bool all = false;
  for (int i = 0; i < 10000 && !all; ++i) {
    {
      std::shared_lock l(shared->state.mu);
      auto it = shared->state.Eligible.find("198.51.100.20");
      all = it != shared->state.Eligible.end() && it->second == 1000;
    }
    if (!all) std::this_thread::sleep_for(1ms);
  }
  ctx.cancel();
  runner.join();
  EXPECT_TRUE(all);
  EXPECT_EQ(decisions.size(), 1u);
}

TEST_F(Loop, RunEndsAtSignalEvenWhileDestinationsKeepArriving) {
  // The queue full and the signal given: arrivals are ready at every turn of
  // the loop until it has taken all of them, 256 at a turn. No source has
  // priority, so the end comes among them, with an even chance at each turn;
  // a loop that served arrivals first would end only with the queue empty.
  // A producer thread could not keep the queue from running dry now and then,
  // and the end would come at such a moment whatever the loop's order.
  const std::uint32_t d = test::ipv4("198.51.100.20");
  while (shared->destinationQueue.offer(d)) {
  }
  ctx.cancel();
  // Within a bound of its own, not the test runner's.
  auto result = std::make_shared<std::promise<Status>>();
  auto ran = result->get_future();
  std::thread([result, l = loop.get()] { result->set_value(l->run()); }).detach();
  ASSERT_EQ(ran.wait_for(30s), std::future_status::ready) << "the loop did not end at the signal";
  EXPECT_TRUE(ran.get());
  EXPECT_GT(shared->destinationQueue.size(), 0u) << "the loop took every arrival before the signal";
}

}  // namespace
}  // namespace qv
