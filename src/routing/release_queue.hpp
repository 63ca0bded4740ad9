#pragma once
// Releases owed to destinations that fell idle, carried out off the service
// loop. A release starts commands (a PowerShell and a WireGuard process each
// on Windows) and waits while a decision holds the registry, both far longer
// than a tick may take. One worker carries the releases out in the order they
// fell due, and a decision first carries out what is still owed to its own
// destination, so that a late release never undoes a newer decision.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "core/context.hpp"
#include "store/config.hpp"

namespace qv {

class ReleaseQueue {
 public:
  // With a worker, the first release posted starts a thread that carries
  // out every release as it falls due, for the life of the process.
  explicit ReleaseQueue(bool withWorker) : withWorker_(withWorker) {}

  // Never waits for the registry: the service loop calls it at a tick.
  void post(std::string destination, Config config);
  // Carries out the oldest owed release, if any; false when none was owed.
  bool runNext();
  // Carries out every release owed to `destination`, oldest first. Call
  // with the registry lock held.
  void settle(const std::string& destination);
  // Waits until nothing is owed or being carried out, or until `deadline`;
  // true when nothing is left.
  bool waitIdle(SteadyClock::time_point deadline);
  std::size_t owed() const;

 private:
  struct Owed {
    std::string destination;
    Config config;
  };
  void work();
  void finished(std::size_t n);

  const bool withWorker_;
  std::once_flag workerStarted_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Owed> owed_;
  std::size_t running_ = 0;  // taken from owed_, not yet carried out
};

// The process's queue, beside the registry whose changes it orders.
ReleaseQueue& releaseQueue();

}  // namespace qv
