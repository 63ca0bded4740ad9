// Destination activity tracking: the packet step alone, and capture to the
// service loop end to end.
//
//   cmake --preset release && cmake --build --preset release -j2 --target activity_bench
//   build/release/bench/activity_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <random>
#include <thread>

#include "allocations.hpp"
#include "capture/destination.hpp"
#include "core/json.hpp"
#include "packets.hpp"
#include "routing/assignments.hpp"
#include "routing/release_queue.hpp"
#include "service/activity.hpp"
#include "service/loop.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Indices into the 1,000 destinations as traffic mixes them: 50 busy game
// servers take 80% of the packets, 450 moderately busy ones 19%, and 500
// quiet ones (never eligible) 1%.
std::vector<std::uint16_t> trafficMix(std::size_t length) {
  std::minstd_rand random(7);
  std::uniform_real_distribution<double> share(0, 1);
  std::vector<std::uint16_t> mix(length);
  for (auto& i : mix) {
    double s = share(random);
    i = static_cast<std::uint16_t>(s < 0.80   ? random() % 50
                                   : s < 0.99 ? 50 + random() % 450
                                              : 500 + random() % 500);
  }
  return mix;
}

// (a) One packet step and its publish per iteration (each packet taken from
// the queue alone, the dearest case) at 50,000 packets per second of simulated time; the windows are filled to their steady size first, so that
// what is measured is the steady state (busy windows of ~24,000 times).
void BM_PacketStep(benchmark::State& state) {
  std::vector<std::uint32_t> destinations;
  for (std::uint32_t i = 0; i < 1000; ++i) destinations.push_back(bench::tableAddress(i));
  const auto mix = trafficMix(1 << 20);
  const std::size_t mask = mix.size() - 1;
  constexpr auto gap = 20us;

  ActivityTracker tracker;
  State shared;
  SteadyClock::time_point now = SteadyClock::time_point{} + 1h;
  std::size_t k = 0;
  for (std::size_t i = 0; i < 2 * mix.size(); ++i, now += gap) {  // 42 s simulated
    tracker.packetStep(destinations[mix[i & mask]], now);
    (void)tracker.publish(shared);
  }

  const auto before = bench::allocations.load();
  for (auto _ : state) {
    tracker.packetStep(destinations[mix[k]], now);
    benchmark::DoNotOptimize(tracker.publish(shared));
    k = (k + 1) & mask;
    now += gap;
  }
  const auto allocated = bench::allocations.load() - before;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_step"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations());
  state.counters["eligible"] = static_cast<double>(shared.Eligible.size());
}
BENCHMARK(BM_PacketStep);

// (a2) The packet step over short-lived destinations, as the loop takes them
// from a busy queue: 100,000 packets/s in batches of 256 that share one
// time, over 1,000 destinations at a time, a new thousand every half second.
// Each iteration starts from an empty tracker and runs 40 s of traffic, so
// that it covers the first 30 s (the windows fill) and the steady state
// after (arrivals also leave), with idle expiry at a tick every 5 s.
void BM_PacketStepShortLived(benchmark::State& state) {
  constexpr std::size_t kRate = 100'000, kBatch = 256, kSeconds = 40;
  constexpr auto kBatchGap = std::chrono::nanoseconds(1'000'000'000LL * kBatch / kRate);
  std::minstd_rand random(5);
  std::vector<std::uint32_t> picks(kRate * kSeconds);
  for (std::size_t i = 0; i < picks.size(); ++i) {
    const std::uint32_t generation = static_cast<std::uint32_t>(i / (kRate / 2));
    picks[i] = 0xC6120000u + generation * 1000 + static_cast<std::uint32_t>(random() % 1000);
  }
  for (auto _ : state) {
    ActivityTracker tracker;
    State shared;
    SteadyClock::time_point now = SteadyClock::time_point{} + 1h, tick = now + 5s;
    for (std::size_t i = 0; i < picks.size(); now += kBatchGap) {
      for (std::size_t end = std::min(picks.size(), i + kBatch); i < end; ++i) tracker.packetStep(picks[i], now);
      benchmark::DoNotOptimize(tracker.publish(shared));
      if (now >= tick) {
        benchmark::DoNotOptimize(tracker.idleExpiry(now, shared));
        tick += 5s;
      }
    }
    benchmark::DoNotOptimize(tracker.tracked());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * picks.size()));
}
BENCHMARK(BM_PacketStepShortLived)->Unit(benchmark::kMillisecond)->Iterations(3);

// (b) Capture to the loop's packet step: a capture reader offers the
// destinations of 1,000,000 packets (1,000 destinations) into the 8192-slot
// queue while the real service loop takes them. The argument is the rate at
// which packets arrive (packets per second; 0: as fast as the reader can).
void BM_CaptureToLoop(benchmark::State& state) {
  auto table = bench::packetTable(false);
  const std::size_t burst = 1'000'000;
  const double rate = static_cast<double>(state.range(0));
  std::uint64_t taken = 0, dropped = 0;
  Config startup;
  startup.IntervalSec = 3600;  // no tick during a run
  startup.Routes = {directRoute()};
  for (auto _ : state) {
    auto shared = std::make_shared<ServiceShared>();
    std::uint64_t decisions = 0;
    LoopOps ops;
    ops.cycle = [](const Context&, State&, const Config&) {};
    ops.release = [](const std::string&, const Config&) {};
    ops.startDecision = [&](const std::string&) { ++decisions; };
    ops.shutdownServer = [](SteadyClock::time_point) -> Status { return {}; };
    auto loopCtx = Context::background().withCancel();
    ServiceLoop loop("unused.json", startup, loopCtx, shared, ops);

    auto readerCtx = Context::background().withCancel();
    bench::TableHandle handle(table, burst, readerCtx, rate);
    std::thread consumer([&] { (void)loop.run(); });
    std::thread reader([&] { captureReader(readerCtx, handle, shared->destinationQueue); });
    reader.join();
    while (shared->destinationQueue.ready()) std::this_thread::yield();
    loopCtx.cancel();
    consumer.join();

    std::uint64_t counted = 0;
    for (std::uint32_t i = 0; i < 1000; ++i) counted += loop.tracker().windowSize(bench::tableAddress(i));
    taken += counted;
    dropped += burst - counted;
    benchmark::DoNotOptimize(decisions);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(taken));
  state.counters["destinations_per_s"] =
      benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["drop_share"] =
      static_cast<double>(dropped) / static_cast<double>(taken + dropped);
}
BENCHMARK(BM_CaptureToLoop)
    ->Arg(0)
    ->Arg(1'000'000)
    ->Arg(1'500'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// (c) How long a tick holds the loop when 100 decided destinations expire at
// once, with one tunnel route configured. Every release runs its commands for
// real (`ip route del`, `wg set`), inside a network namespace made for the
// run, where they fail as they would for a route or a tunnel already gone.
// Argument 0: the releases run on the loop; 1: the loop hands them to the
// release queue (what the service does), whose worker runs them afterwards.
void BM_TickForgetting100Decided(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  test::NamespacePair ns("tickbench");
  if (!ns.error().empty()) {
    state.SkipWithError(ns.error().c_str());
    return;
  }
  test::TempDir dir;
  Config config;
  config.APIOrigin = config.PolicyURL = config.ProbeTarget = "unused";
  config.IntervalSec = 3600;
  config.Routes = {directRoute(), Route{"FRA", "10.8.0.2", dir.file("qvbench-fra.conf"), "FRAKEY="}};
  dir.write("config.json", json::encode(config));
  const bool queued = state.range(0) == 1;

  (void)ns.runInNear([&] {
    for (auto _ : state) {
      state.PauseTiming();
      auto shared = std::make_shared<ServiceShared>();
      SteadyClock::time_point now = SteadyClock::time_point{} + 1h;
      LoopOps ops;
      ops.cycle = [](const Context&, State&, const Config&) {};
      ops.release = queued ? [](const std::string& d, const Config& c) { releaseQueue().post(d, c); }
                           : [](const std::string& d, const Config& c) { releaseAutomatic(d, c); };
      ops.startDecision = [](const std::string&) {};
      ops.shutdownServer = [](SteadyClock::time_point) -> Status { return {}; };
      ops.now = [&] { return now; };
      ServiceLoop loop(dir.file("config.json"), config, Context::background(), shared, ops);
      for (std::uint32_t i = 0; i < 100; ++i) {
        const std::uint32_t d = bench::tableAddress(i);
        routeAssignments().byRoute["FRA"].insert(destinationText(d));
        for (int p = 0; p < 100; ++p) (void)shared->destinationQueue.offer(d);
        loop.onArrivals();
      }
      now += 31s;
      state.ResumeTiming();

      loop.onTick();

      state.PauseTiming();
      (void)releaseQueue().waitIdle(SteadyClock::now() + 60s);
      state.ResumeTiming();
    }
  });
  state.counters["releases"] = 100;
}
BENCHMARK(BM_TickForgetting100Decided)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
