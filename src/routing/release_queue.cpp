/*
 * Queues releases and carries them out under the registry lock, one at a time. post adds a release
 * at the back and starts the detached worker once. The worker pops releases oldest first through
 * runNext. settle lets a decision take its own destination's releases out of turn. running_ counts
 * releases taken off owed_ but not yet finished, so waitIdle and owed() still see them.
 */
#include "routing/release_queue.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "routing/assignments.hpp"
#include "routing/decision.hpp"

namespace qv {

void ReleaseQueue::post(std::string destination, Config config) {
  {
    std::lock_guard lock(mu_);
    owed_.push_back({std::move(destination), std::move(config)});
  }
  cv_.notify_all();
  // Detached: it blocks between releases and ends with the process.
  if (withWorker_) std::call_once(workerStarted_, [this] { std::thread([this] { work(); }).detach(); });
}

bool ReleaseQueue::runNext() {
  // The registry lock comes before mu_, the same order settle's callers keep. It is held across
  // releaseHeld, so no decision changes the registry mid-release.
  std::lock_guard held(routeAssignments().mu);
  Owed next;
  {
    std::lock_guard lock(mu_);
    if (owed_.empty()) return false;  // a decision carried it out meanwhile
    next = std::move(owed_.front());
    owed_.pop_front();
    // Counted before mu_ is released, so a waiter never sees the queue idle while this release
    // runs.
    ++running_;
  }
  releaseHeld(next.destination, next.config);
  finished(1);
  return true;
}

void ReleaseQueue::settle(const std::string& destination) {
  std::vector<Owed> mine;
  {
    std::lock_guard lock(mu_);
    // For "a", [a1, b, a2] becomes [a1, a2, b] with theirs at b, keeping a's releases oldest
    // first.
    auto theirs = std::stable_partition(owed_.begin(), owed_.end(),
                                        [&](const Owed& o) { return o.destination == destination; });
    std::move(owed_.begin(), theirs, std::back_inserter(mine));
    owed_.erase(owed_.begin(), theirs);
    running_ += mine.size();
  }
  for (const Owed& o : mine) releaseHeld(o.destination, o.config);
  if (!mine.empty()) finished(mine.size());
}

bool ReleaseQueue::waitIdle(SteadyClock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return owed_.empty() && running_ == 0; });
}

std::size_t ReleaseQueue::owed() const {
  std::lock_guard lock(mu_);
  return owed_.size() + running_;
}

void ReleaseQueue::work() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The lock ends before runNext, which locks mu_ again only after the registry lock; holding
      // it here would self-deadlock.
      cv_.wait(lock, [&] { return !owed_.empty(); });
    }
    runNext();
  }
}

void ReleaseQueue::finished(std::size_t n) {
  {
    std::lock_guard lock(mu_);
    running_ -= n;
  }
  cv_.notify_all();
}

ReleaseQueue& releaseQueue() {
  // Never destroyed: its worker may still wait on it while the process exits.
  static ReleaseQueue* queue = new ReleaseQueue(true);
  return *queue;
}

}  // namespace qv
