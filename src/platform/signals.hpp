#pragma once
// Delivery of the interrupt and termination signals to the service context.
#include <memory>

#include "core/context.hpp"

namespace qv::platform {

// Ends `ctx` when the interrupt (Ctrl+C) or termination signal arrives, until
// disarmed. Create it before the service starts any other thread.
class SignalWatch {
 public:
  explicit SignalWatch(Context ctx);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  // Stops the delivery; later signals have their ordinary effect.
  void disarm();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::platform
