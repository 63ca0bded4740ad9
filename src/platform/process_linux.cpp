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

// posix_spawn's file actions and attributes, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

  explicit SpawnSetup(int outputFd) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
    // Nothing else of ours reaches the program: a tool that leaves a daemon
    // behind must not keep our listening port or a client's connection open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The service blocks its shutdown signals in every thread; a child must
    // start with the ordinary mask and dispositions.
    posix_spawnattr_init(&attr);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// One run of one program, in a process group of its own. Neither copied nor
// moved: the context's stop callback points at it.
class Run {
 public:
  explicit Run(const Context& ctx) : ctx_(ctx) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Starts the program, unless the context ended first or it cannot start.
  std::optional<Error> start(const Argv& argv);
  // Collects the output until the program ends, or kills it when the context does.
  void collect(RunOutput& out);

 private:
  // The kill happens in the cancelling thread itself, so that once a
  // context's cancel() returns its programs are gone, even if the process
  // ends right after. A cancel during the spawn waits for the pid.
  struct KillGroup {
    Run* run;
    void operator()() const {
      std::lock_guard lock(run->spawning_);
      if (run->pid_ > 0) ::kill(-run->pid_, SIGKILL);
      ::eventfd_write(run->stopFd_.fd, 1);
    }
  };
  // Every way out once started: kill the group if asked, drop the callback
  // (so the group it names is still ours until here), reap, and take what
  // the program wrote without waiting for a pipe a daemon it left may hold.
  void end(bool kill, std::string& output);

  const Context& ctx_;
  Fd readEnd_, stopFd_, pidFd_;
  std::mutex spawning_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool pipeOpen_ = true;
  std::optional<std::stop_callback<KillGroup>> onStop_;
};

std::optional<Error> Run::start(const Argv& argv) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
  readEnd_.fd = pipeFds[0];
  Fd writeEnd(pipeFds[1]);
  SpawnSetup setup(writeEnd.fd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  stopFd_.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  onStop_.emplace(ctx_.token(), KillGroup{this});
  int rc = 0;
  bool ended;
  {
    // A cancel that got here first has found no pid: then do not start.
    // (Only plain reads here: ctx.err() may run the callback, which locks.)
    std::lock_guard lock(spawning_);
    auto deadline = ctx_.deadline();
    ended = ctx_.token().stop_requested() || (deadline && SteadyClock::now() >= *deadline);
    if (!ended) rc = ::posix_spawnp(&pid_, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) pid_ = -1;
  }
  if (ended || rc != 0) {
    std::optional<Error> endedFirst = ended ? ctx_.err() : std::nullopt;
    onStop_.reset();
    if (ended) return endedFirst.value_or(Error{kContextCanceled});
    return Error{startError(argv[0], rc)};
  }
  pidFd_.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  return std::nullopt;
}

void Run::collect(RunOutput& out) {
  for (;;) {
    if (auto ended = ctx_.err()) {
      end(true, out.output);
      out.error = *ended;
      return;
    }
    pollfd fds[3] = {{pipeOpen_ ? readEnd_.fd : -1, POLLIN, 0}, {pidFd_.fd, POLLIN, 0}, {stopFd_.fd, POLLIN, 0}};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.wakeTime() - SteadyClock::now());
    int timeout = static_cast<int>(std::clamp<long long>(wait.count() + 1, 0, 60'000));
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
      out.error = Error{std::string("poll: ") + std::strerror(errno)};
      end(true, out.output);
      return;
    }
    if (pipeOpen_ && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      ssize_t got = ::read(readEnd_.fd, buf, sizeof buf);
      if (got > 0) out.output.append(buf, static_cast<std::size_t>(got));
      else if (got == 0) pipeOpen_ = false;
      if (!pipeOpen_ && pidFd_.fd < 0) {  // no pidfd: the pipe's end is all we can wait for
        end(false, out.output);
        break;
      }
    }
    if (fds[1].revents & POLLIN) {  // the program ended
      end(false, out.output);
      if (auto e = ctx_.err()) {  // it ended because the context did
        out.error = *e;
        return;
      }
      break;
    }
  }
  if (!(WIFEXITED(status_) && WEXITSTATUS(status_) == 0)) out.error = Error{statusText(status_)};
}

void Run::end(bool kill, std::string& output) {
  if (kill) ::kill(-pid_, SIGKILL);
  onStop_.reset();
  ::waitpid(pid_, &status_, 0);
  if (pipeOpen_) {
    ::fcntl(readEnd_.fd, F_SETFL, O_NONBLOCK);
    drain(readEnd_.fd, output);
    pipeOpen_ = false;
  }
}

class PosixRunner final : public CommandRunner {
 public:
  RunOutput run(const Context& ctx, const Argv& argv) override {
    RunOutput out;
    if ((out.error = refusedRun(ctx, argv))) return out;
    Run child(ctx);
    if (auto e = child.start(argv)) out.error = *e;
    else child.collect(out);
    return out;
  }
};

}  // namespace

CommandRunner& systemCommandRunner() {
  static PosixRunner runner;
  return runner;
}

}  // namespace qv
