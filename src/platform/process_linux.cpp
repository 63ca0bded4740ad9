// Child processes on POSIX: posix_spawnp with an argument vector, the child in
// a process group of its own so that a context's end kills it and its children.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"

extern char** environ;

namespace qv {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string startError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos)
    return "exec: \"" + program + "\": executable file not found in $PATH";
  return "fork/exec " + program + ": " + std::strerror(err);
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return "exit status " + std::to_string(status);
}

void drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else return;  // EOF, or nothing more right now
  }
}

class PosixRunner final : public CommandRunner {
 public:
  RunOutput run(const Context& ctx, const Argv& argv) override {
    RunOutput out;
    if (auto e = ctx.err()) {
      out.error = *e;
      return out;
    }
    if (argv.empty()) {
      out.error = Error{"exec: no command"};
      return out;
    }

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      out.error = Error{std::string("pipe: ") + std::strerror(errno)};
      return out;
    }
    Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
    // Nothing else of ours reaches the program: a tool that leaves a daemon
    // behind must not keep our listening port or a client's connection open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The service blocks its shutdown signals in every thread; a child must
    // start with the ordinary mask and dispositions.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The kill happens in the cancelling thread itself, so that once a
    // context's cancel() returns its programs are gone, even if the process
    // ends right after. A cancel during the spawn waits for the pid; the
    // callback is gone before the child is reaped, so the group it names is
    // still ours.
    Fd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::mutex spawning;
    pid_t pid = -1;
    auto killGroup = [&] {
      std::lock_guard lock(spawning);
      if (pid > 0) ::kill(-pid, SIGKILL);
      ::eventfd_write(stopFd.fd, 1);
    };
    std::optional<std::stop_callback<decltype(killGroup)>> onStop;
    onStop.emplace(ctx.token(), killGroup);
    int rc = 0;
    bool ended;
    {
      // A cancel that got here first has found no pid: then do not start.
      // (Only plain reads here: ctx.err() may run the callback, which locks.)
      std::lock_guard lock(spawning);
      auto deadline = ctx.deadline();
      ended = ctx.token().stop_requested() || (deadline && SteadyClock::now() >= *deadline);
      if (!ended) rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
      if (rc != 0) pid = -1;
    }
    std::optional<Error> endedFirst;
    if (ended) endedFirst = ctx.err();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (endedFirst || rc != 0) {
      onStop.reset();
      out.error = endedFirst ? *endedFirst : Error{startError(argv[0], rc)};
      return out;
    }
    writeEnd.reset();

    int status = 0;
    Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto reap = [&] {
      onStop.reset();
      ::waitpid(pid, &status, 0);
    };

    bool killed = false;
    bool pipeOpen = true;
    for (;;) {
      std::optional<Error> ended = ctx.err();
      if (ended) {
        ::kill(-pid, SIGKILL);
        reap();
        ::fcntl(readEnd.fd, F_SETFL, O_NONBLOCK);
        drain(readEnd.fd, out.output);
        out.error = *ended;
        killed = true;
        break;
      }
      pollfd fds[3] = {{pipeOpen ? readEnd.fd : -1, POLLIN, 0}, {pidFd.fd, POLLIN, 0}, {stopFd.fd, POLLIN, 0}};
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.wakeTime() - SteadyClock::now());
      int timeout = static_cast<int>(std::clamp<long long>(wait.count() + 1, 0, 60'000));
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
        out.error = Error{std::string("poll: ") + std::strerror(errno)};
        ::kill(-pid, SIGKILL);
        reap();
        return out;
      }
      if (pipeOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[4096];
        ssize_t got = ::read(readEnd.fd, buf, sizeof buf);
        if (got > 0) out.output.append(buf, static_cast<std::size_t>(got));
        else if (got == 0) pipeOpen = false;
        if (!pipeOpen && pidFd.fd < 0) {  // no pidfd: the pipe's end is all we can wait for
          reap();
          break;
        }
      }
      if (fds[1].revents & POLLIN) {
        // The program ended. Take what it wrote; a daemon it left behind may
        // hold the pipe open, so do not wait for the pipe to close.
        reap();
        ::fcntl(readEnd.fd, F_SETFL, O_NONBLOCK);
        if (pipeOpen) drain(readEnd.fd, out.output);
        if (auto e = ctx.err()) {  // it ended because the context did
          out.error = *e;
          killed = true;
        }
        break;
      }
    }
    if (!killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) out.error = Error{statusText(status)};
    return out;
  }
};

}  // namespace

CommandRunner& systemCommandRunner() {
  static PosixRunner runner;
  return runner;
}

}  // namespace qv
