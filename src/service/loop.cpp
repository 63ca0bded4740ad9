#include "service/loop.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/timefmt.hpp"
#include "platform/memory.hpp"

namespace qv {

namespace {
constexpr auto kGracefulShutdown = std::chrono::seconds(3);
// After forgetting this many destinations at once, the freed memory goes
// back to the system.
constexpr std::size_t kReturnMemoryAfter = 1024;
}

ServiceLoop::ServiceLoop(std::string configPath, Config startup, Context serviceCtx,
                         std::shared_ptr<ServiceShared> shared, LoopOps ops)
    : configPath_(std::move(configPath)),
      startup_(std::move(startup)),
      ctx_(std::move(serviceCtx)),
      shared_(std::move(shared)),
      ops_(std::move(ops)),
      ticker_(Ticker::period(startup_.IntervalSec), ops_.now()) {}

SteadyClock::duration Ticker::period(std::int64_t seconds) {
  constexpr std::int64_t kCentury = 100LL * 366 * 24 * 3600;
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 1, kCentury));
}

ServiceLoop::Turn ServiceLoop::waitForEvent() {
  std::array<Source, 5> ready;
  std::size_t count = 0;
  auto collect = [&] {
    count = 0;
    if (ticker_.due(ops_.now())) ready[count++] = Source::Tick;
    if (ctx_.done()) ready[count++] = Source::Shutdown;
    if (shared_->serverErrors.ready()) ready[count++] = Source::ServerError;
    if (shared_->decisionResults.ready()) ready[count++] = Source::Result;
    if (shared_->destinationQueue.ready()) ready[count++] = Source::Destination;
    return count > 0;
  };
  // Under load something is ready at once: look before counting in as a
  // waiter. The wait ends at the next tick, at an arrival, or when the
  // context ends.
  while (!collect()) shared_->waker->wait(ctx_.token(), ticker_.next(), collect);
  return {ready[std::uniform_int_distribution<std::size_t>(0, count - 1)(random_)], count};
}

Status ServiceLoop::run() {
  for (;;) {
    const Turn turn = waitForEvent();
    switch (turn.source) {
      case Source::Tick:
        onTick();
        break;
      case Source::Shutdown:
        return onShutdown();
      case Source::ServerError: {
        auto err = shared_->serverErrors.tryReceive();
        ctx_.cancel();
        return *err;
      }
      case Source::Result:
        if (auto r = shared_->decisionResults.tryReceive()) onResult(*r);
        break;
      case Source::Destination:
        onArrivals(turn.ready == 1 ? shared_->destinationQueue.capacity() : kArrivalBatch);
        break;
    }
  }
}

void ServiceLoop::onTick() {
  ticker_.take(ops_.now());
  auto reloaded = loadConfig(configPath_);
  // A configuration that no longer loads skips the cycle; the startup one
  // (not the last good one) serves the releases.
  const Config& config = reloaded ? *reloaded : startup_;
  if (reloaded) ops_.cycle(ctx_, shared_->state, config);
  Expiry expired = tracker_.idleExpiry(ops_.now(), shared_->state);
  for (const std::string& d : expired.release) ops_.release(d, config);
  if (expired.forgotten >= kReturnMemoryAfter) platform::returnFreedMemory();
}

void ServiceLoop::onResult(const DecisionResult& r) {
  tracker_.decisionDone(r.destination);
  applyDecisionResult(shared_->state, r);
}

void ServiceLoop::onArrivals(std::size_t most) {
  arrivals_.clear();
  shared_->destinationQueue.drain(arrivals_, most);
  // Taken together, captured moments apart: one reading of the clock for all.
  const auto now = ops_.now();
  tracker_.packetSteps(arrivals_, now);
  for (const std::string& d : tracker_.publish(shared_->state)) ops_.startDecision(d);
}

Status ServiceLoop::onShutdown() { return ops_.shutdownServer(SteadyClock::now() + kGracefulShutdown); }

void applyDecisionResult(State& state, const DecisionResult& r) {
  std::unique_lock lock(state.mu);
  state.Probes = r.probes;
  if (!r.err) state.Decisions[r.destination] = r.best.Name;
  state.Updated = nowRFC3339();
}

}  // namespace qv
