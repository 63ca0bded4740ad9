#pragma once
// Delivery of the interrupt and termination signals to the service context.
#include <memory>

#include "core/context.hpp"

namespace qv::platform {

// Ends `ctx` when the interrupt (Ctrl+C) or termination signal arrives, until
// disarmed. Create it before the program starts any other thread.
class SignalWatch {
 public:
  // What follows: the service goes on to its orderly stop; a one-shot mode
  // ends as the signal's ordinary effect would end it, once the end of the
  // context has killed the program it runs (which has a process group or a
  // job of its own, so a terminal's Ctrl+C does not reach it).
  enum class Then { Continue, EndProcess };
  explicit SignalWatch(Context ctx, Then then = Then::Continue);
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
