// Console control events: Ctrl+C and Ctrl+Break are the interrupt, closing the
// console, logging off and shutting down the termination; each ends the
// service context. Windows ends the process as soon as the handler returns
// from the last three, so there the handler waits until the service has
// stopped (disarm) before it returns.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/files.hpp"
#include "platform/signals.hpp"

namespace qv::platform {

namespace {

std::mutex mu;
std::condition_variable released;
std::optional<Context> watched;  // the armed watch's context
SignalWatch::Then afterwards = SignalWatch::Then::Continue;

BOOL WINAPI onConsoleEvent(DWORD event) {
  std::unique_lock lock(mu);
  if (!watched) return FALSE;  // the default: the process ends
  Context ctx = *watched;
  const bool endProcess = afterwards == SignalWatch::Then::EndProcess;
  lock.unlock();
  ctx.cancel();
  if (endProcess) {
    // The default handler ends the process; its job ends what it runs.
    holdFileReplacements();
    return FALSE;
  }
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  lock.lock();
  released.wait(lock, [] { return !watched; });
  return TRUE;
}

}  // namespace

struct SignalWatch::Impl {
  bool armed = false;
};

SignalWatch::SignalWatch(Context ctx, Then then) : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lock(mu);
    watched = std::move(ctx);
    afterwards = then;
  }
  impl_->armed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

void SignalWatch::disarm() {
  if (!impl_->armed) return;
  impl_->armed = false;
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  {
    std::lock_guard lock(mu);
    watched.reset();
  }
  released.notify_all();
}

SignalWatch::~SignalWatch() { disarm(); }

}  // namespace qv::platform
