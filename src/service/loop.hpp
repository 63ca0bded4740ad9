#pragma once
// The service loop: one thread that waits on five sources at once — the
// ticker, the end of the service context, a server error, a decision result
// and a destination from capture — and handles one ready event at a time,
// picking at random among those ready so that no source has priority.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "core/channel.hpp"
#include "capture/capture.hpp"
#include "core/context.hpp"
#include "routing/decision.hpp"
#include "service/activity.hpp"
#include "service/state.hpp"
#include "store/config.hpp"

namespace qv {

// A periodic tick that never piles up: after a long step at most one tick is
// waiting, and later ticks keep the original period and phase.
class Ticker {
 public:
  // The period of a tick every `seconds` seconds. A period longer than a
  // century is a tick that never comes: in nanoseconds it would overflow
  // the clock (a zero or negative period, ticks back to back).
  static SteadyClock::duration period(std::int64_t seconds);

  Ticker(SteadyClock::duration period, SteadyClock::time_point start) : period_(period), next_(start + period) {}
  bool due(SteadyClock::time_point now) const { return now >= next_; }
  SteadyClock::time_point next() const { return next_; }
  // Takes the waiting tick; the next one is the first period boundary after `now`.
  void take(SteadyClock::time_point now) { next_ += ((now - next_) / period_ + 1) * period_; }

 private:
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

// While another source is ready too, a turn takes at most this many arrivals,
// so that no source waits long behind a busy capture; alone, it takes all
// that are queued.
inline constexpr std::size_t kArrivalBatch = 256;

// The objects the loop shares with the activities it starts. Held by
// shared_ptr: an abandoned activity may outlive the loop.
struct ServiceShared {
  State state;
  std::shared_ptr<std::mutex> operationLock = std::make_shared<std::mutex>();
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  DestinationQueue destinationQueue{kDestinationQueueCapacity, waker};
  Channel<DecisionResult> decisionResults{64, waker};
  Channel<Error> serverErrors{1, waker};
};

// What the loop calls out to; the service hands in the real operations,
// tests hand in fakes and a controllable clock.
struct LoopOps {
  std::function<void(const Context&, State&, const Config&)> cycle;
  // Called for each forgotten destination that may hold routing of ours;
  // must not wait for the routing registry.
  std::function<void(const std::string& destination, const Config&)> release;
  std::function<void(const std::string& destination)> startDecision;
  std::function<Status(SteadyClock::time_point deadline)> shutdownServer;
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
};

class ServiceLoop {
 public:
  ServiceLoop(std::string configPath, Config startup, Context serviceCtx, std::shared_ptr<ServiceShared> shared,
              LoopOps ops);

  // Runs until a signal ends the service context (then the server's graceful
  // shutdown result) or the server fails (then its error).
  Status run();

  // One event of each source, as run() handles it.
  void onTick();
  void onResult(const DecisionResult& r);
  // The destinations waiting in the queue, up to `most`, at one time.
  void onArrivals(std::size_t most = kArrivalBatch);
  Status onShutdown();

  ActivityTracker& tracker() { return tracker_; }
  Ticker& ticker() { return ticker_; }

 private:
  enum class Source { Tick, Shutdown, ServerError, Result, Destination };
  struct Turn {
    Source source;
    std::size_t ready;  // how many sources were ready, the chosen one among them
  };
  Turn waitForEvent();

  std::string configPath_;
  Config startup_;
  Context ctx_;
  std::shared_ptr<ServiceShared> shared_;
  LoopOps ops_;
  ActivityTracker tracker_;
  Ticker ticker_;
  // Destinations taken from the queue in one go: one lock for many
  // arrivals, and the queue has room again sooner. Kept for its storage.
  std::vector<std::uint32_t> arrivals_;
  std::minstd_rand random_{std::random_device{}()};
};

// Applies one decision result to the state (the loop's result steps).
void applyDecisionResult(State& state, const DecisionResult& r);

}  // namespace qv
