/*
 * sleepFor waits through the Sleeper that is installed, or the thread's own sleep when there is
 * none. ScopedSleeper installs one for its lifetime and then restores the previous one, under one
 * mutex.
 */
#include "core/sleep.hpp"

#include <mutex>
#include <thread>
#include <utility>

namespace qv {

namespace {
std::mutex mu;
Sleeper current;
}  // namespace

void sleepFor(std::chrono::milliseconds d) {
  Sleeper s;
  {
    std::lock_guard lock(mu);
    s = current;
  }
  if (s) s(d);
  else std::this_thread::sleep_for(d);
}

ScopedSleeper::ScopedSleeper(Sleeper s) {
  std::lock_guard lock(mu);
  previous_ = std::exchange(current, std::move(s));
}

ScopedSleeper::~ScopedSleeper() {
  std::lock_guard lock(mu);
  current = std::move(previous_);
}

}  // namespace qv
