/*
 * Starts a program with posix_spawnp: its standard input is opened on /dev/null, and its standard
 * output and error each go to a pipe whose read end the object keeps. Reads, signals and waits
 * then go through the stored pid and those two descriptors. The pipes are created close-on-exec,
 * so the child keeps only the copies placed at 1 and 2. The parent closes its write ends right
 * after spawning, so a read returns 0 once nothing holds them any more. waitExit polls a pidfd for
 * the timeout and only then reaps with waitpid.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/os_process.hpp"
#include "support/process.hpp"

extern char** environ;

namespace qv::test {

const char* const kProgramSuffix = "";

struct OsProcess::Handles {
  pid_t pid = -1;
  int fds[2] = {-1, -1};  // standard output, error
};

OsProcess::OsProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : h_(std::make_unique<Handles>()) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; a stray write end there would hold
  // the pipe open past the child's output.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 gives the child copies at 1 and 2 without close-on-exec, so these are the ones that
  // survive the exec.
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);

  // posix_spawnp wants char* arrays; the copies give writable data() for those pointers and stay
  // alive until the spawn returns.
  std::vector<std::string> envCopy = env, argCopy = argv;
  std::vector<char*> envp, args;
  for (auto& s : envCopy) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);

  // posix_spawnp reports failure as its return value, not through errno, which is why the message
  // uses strerror(rc).
  int rc = ::posix_spawnp(&h_->pid, args[0], &fa, nullptr, args.data(), envp.data());
  // The parent drops its write ends after the spawn; without this, read would never see end of
  // file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
  }
  h_->fds[0] = outPipe[0];
  h_->fds[1] = errPipe[0];
}

OsProcess::~OsProcess() {
  ::close(h_->fds[0]);
  ::close(h_->fds[1]);
}

std::size_t OsProcess::read(int stream, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(h_->fds[stream], buf, size);
    if (n < 0 && errno == EINTR) continue;
    // End of file and any error other than EINTR both give 0, so the caller treats either one as
    // the end of the stream.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

void OsProcess::signal(int sig) { ::kill(h_->pid, sig); }

void OsProcess::kill() { ::kill(h_->pid, SIGKILL); }

long OsProcess::id() const { return h_->pid; }

std::optional<int> OsProcess::waitExit(std::chrono::milliseconds timeout) {
  // A pidfd becomes readable when the process ends; poll waits for that without reaping, so after
  // a timeout the child can still be waited for again.
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, h_->pid, 0));
  pollfd p{pidFd, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  ::close(pidFd);
  if (ready <= 0) return std::nullopt;
  int st = 0;
  ::waitpid(h_->pid, &st, 0);
  // A child killed by signal 15 gives 143, the same 128+N form that endedBySignalStatus returns.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e) all.emplace_back(*e);
  return all;
}

bool environmentIgnoresCase() { return false; }

int endedBySignalStatus(int sig) { return 128 + sig; }

// An errno other than ESRCH, such as EPERM for another user's process, still means the pid exists.
bool processExists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

}  // namespace qv::test
