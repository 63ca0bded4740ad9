#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include "platform/files.hpp"
#include "platform/signals.hpp"

namespace qv::platform {

// The signals are blocked in the creating thread, so every thread started
// afterwards inherits the block, and a signalfd read by one watcher thread
// receives them instead.
struct SignalWatch::Impl {
  sigset_t watched{};
  sigset_t previous{};
  int sigFd = -1;
  int stopFd = -1;
  std::thread watcher;
};

SignalWatch::SignalWatch(Context ctx, Then then) : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->watched);
  sigaddset(&impl_->watched, SIGINT);
  sigaddset(&impl_->watched, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->watched, &impl_->previous);
  impl_->sigFd = ::signalfd(-1, &impl_->watched, SFD_CLOEXEC | SFD_NONBLOCK);
  impl_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->watcher = std::thread([impl = impl_.get(), ctx, then] {
    for (;;) {
      pollfd fds[2] = {{impl->sigFd, POLLIN, 0}, {impl->stopFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      signalfd_siginfo info;
      if (::read(impl->sigFd, &info, sizeof info) != sizeof info) continue;
      ctx.cancel();  // kills the running programs' groups, in this thread
      if (then == Then::EndProcess) {
        holdFileReplacements();  // no temporary copy of a file may stay behind
        int sig = static_cast<int>(info.ssi_signo);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
      }
    }
  });
}

void SignalWatch::disarm() {
  if (!impl_->watcher.joinable()) return;
  ::eventfd_write(impl_->stopFd, 1);
  impl_->watcher.join();
  // Signals that arrived meanwhile were for the ended service; drop them.
  signalfd_siginfo info;
  while (::read(impl_->sigFd, &info, sizeof info) == sizeof info) {
  }
  ::close(impl_->sigFd);
  ::close(impl_->stopFd);
  pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
}

SignalWatch::~SignalWatch() { disarm(); }

}  // namespace qv::platform
