#pragma once
// Plain waits that no context cuts short (the pause after a tunnel
// installation, the pause before repeating a pending profile request).
// Tests replace the sleeper so that they do not wait.
#include <chrono>
#include <functional>

namespace qv {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

void sleepFor(std::chrono::milliseconds d);

class ScopedSleeper {
 public:
  explicit ScopedSleeper(Sleeper s);
  ~ScopedSleeper();
  ScopedSleeper(const ScopedSleeper&) = delete;
  ScopedSleeper& operator=(const ScopedSleeper&) = delete;

 private:
  Sleeper previous_;
};

}  // namespace qv
