/*
 * Child starts an OsProcess with the test's environment merged with the given variables. Two
 * reader threads then drain standard output and error into out_ and err_ under mu_, notifying cv_
 * at every chunk and at each pipe's end; waitFor, wait and the accessors read those strings under
 * the same mutex. wait first takes the exit status from the OS and caches it in status_. It then
 * waits a bounded time for both readers to reach end of file, so the Exit normally holds the whole
 * output. The destructor kills a child that was not reaped and joins both readers.
 */
#include "support/process.hpp"

#include <algorithm>
#include <cctype>

#include "support/os_process.hpp"

namespace qv::test {

namespace {

// Where environment names ignore case, "Path" and "PATH" map to one key, so an override replaces
// an entry instead of adding a second one.
std::string nameKey(std::string name) {
  if (environmentIgnoresCase())
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The test's environment with `env` added or replaced. (On Windows the
// entries for drive folders start with '=': the name ends at the next one.)
std::vector<std::string> childEnvironment(const EnvVars& env) {
  std::map<std::string, std::string> vars;
  for (const std::string& kv : currentEnvironment()) {
    // Searching from index 1 makes "=C:=C:\x" take "=C:" as its name; entries with no later '='
    // are dropped.
    auto eq = kv.find('=', 1);
    if (eq != std::string::npos) vars[nameKey(kv.substr(0, eq))] = kv;
  }
  for (const auto& [k, v] : env) vars[nameKey(k)] = k + "=" + v;
  std::vector<std::string> all;
  // The map hands the entries back sorted by key.
  for (auto& [key, kv] : vars) all.push_back(std::move(kv));
  return all;
}

}  // namespace

std::string builtProgram(const std::string& name) {
  // These two tools sit in folders of their own and get no kProgramSuffix.
  if (name == "devbackend" || name == "delayline")
    return std::string(QV_BINARY_DIR) + "/tools/" + name + "/" + name;
  return std::string(QV_BINARY_DIR) + "/" + name + kProgramSuffix;
}

Child::Child(const std::vector<std::string>& argv, const EnvVars& env)
    : process_(std::make_unique<OsProcess>(argv, childEnvironment(env))) {
  // The threads capture this, so the Child must stay where it is; copying is deleted for that
  // reason.
  outThread_ = std::thread([this] { reader(0, out_); });
  errThread_ = std::thread([this] { reader(1, err_); });
}

void Child::reader(int stream, std::string& into) {
  char buf[4096];
  for (;;) {
    std::size_t n = process_->read(stream, buf, sizeof buf);
    std::lock_guard lock(mu_);
    // n == 0 is either end of stream or a read error; either way the thread counts one pipe closed
    // and stops.
    if (n == 0) {
      --openPipes_;
      cv_.notify_all();
      return;
    }
    into.append(buf, n);
    cv_.notify_all();
  }
}

Child::~Child() {
  // Only a child not yet reaped is killed, and it gets up to 10 seconds to be reaped before the
  // readers are joined.
  if (!status_) {
    process_->kill();
    wait(std::chrono::seconds(10));
  }
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
}

bool Child::waitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate runs at once under the lock and again after each notify, so output that has
  // already arrived satisfies it immediately.
  return cv_.wait_for(lock, timeout, [&] { return pred(out_, err_); });
}

void Child::signal(int sig) {
  if (!status_) process_->signal(sig);
}

void Child::kill() {
  if (!status_) process_->kill();
}

std::optional<Exit> Child::wait(std::chrono::milliseconds timeout) {
  // A cached status skips the OS wait, so repeated calls return at once.
  if (!status_) {
    status_ = process_->waitExit(timeout);
    if (!status_) return std::nullopt;
  }
  // The pipes close when the child (and anything it left holding them) is gone.
  {
    std::unique_lock lock(mu_);
    // This wait is bounded at 5 seconds; if the pipes are still open by then, the Exit holds only
    // what was collected so far.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return openPipes_ == 0; });
  }
  std::lock_guard lock(mu_);
  return Exit{out_, err_, *status_};
}

long Child::pid() const {
  return process_->id();
}

std::string Child::out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Child::err() {
  std::lock_guard lock(mu_);
  return err_;
}

Exit runToEnd(const std::vector<std::string>& argv, const EnvVars& env,
              std::chrono::milliseconds timeout) {
  Child c(argv, env);
  // On timeout the child is killed and given 10 more seconds; if it still has not ended, an Exit
  // with status -1 and no output comes back.
  if (auto e = c.wait(timeout)) return *e;
  c.kill();
  auto e = c.wait(std::chrono::seconds(10));
  return e ? *e : Exit{};
}

}  // namespace qv::test
