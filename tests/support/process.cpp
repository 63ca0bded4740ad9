#include "support/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qv::test {

std::string builtProgram(const std::string& name) {
  if (name == "devbackend") return std::string(QV_BINARY_DIR) + "/tools/devbackend/devbackend";
  return std::string(QV_BINARY_DIR) + "/" + name;
}

Child::Child(const std::vector<std::string>& argv, const EnvVars& env) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);

  int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
  }
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  outThread_ = std::thread([this] { reader(outFd_, out_); });
  errThread_ = std::thread([this] { reader(errFd_, err_); });
}

void Child::reader(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      --openPipes_;
      cv_.notify_all();
      return;
    }
    into.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
}

Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  ::close(outFd_);
  ::close(errFd_);
}

bool Child::waitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(out_, err_) ; });
}

void Child::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<Exit> Child::wait(std::chrono::milliseconds timeout) {
  if (!status_) {
    int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    pollfd p{pidFd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(pidFd);
    if (ready <= 0) return std::nullopt;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // The pipes close when the child (and anything it left holding them) is gone.
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return openPipes_ == 0; });
  }
  std::lock_guard lock(mu_);
  return Exit{out_, err_, *status_};
}

std::string Child::out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Child::err() {
  std::lock_guard lock(mu_);
  return err_;
}

Exit runToEnd(const std::vector<std::string>& argv, const EnvVars& env, std::chrono::milliseconds timeout) {
  Child c(argv, env);
  if (auto e = c.wait(timeout)) return *e;
  c.signal(SIGKILL);
  auto e = c.wait(std::chrono::seconds(10));
  return e ? *e : Exit{};
}

}  // namespace qv::test
