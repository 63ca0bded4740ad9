#pragma once
// Running built programs (quorvex, the development backend) as real processes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace qv::test {

std::string builtProgram(const std::string& name);  // e.g. "quorvex" in the build folder

struct Exit {
  std::string out;
  std::string err;
  int status = -1;  // exit status; on POSIX 128+N when killed by signal N
};

using EnvVars = std::map<std::string, std::string>;  // added to (or replacing in) the test's environment

class OsProcess;

// A child process whose standard output and error are collected as they come.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const EnvVars& env = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the collected output satisfies `pred`, or the timeout.
  bool waitFor(const std::function<bool(const std::string& out, const std::string& err)>& pred,
               std::chrono::milliseconds timeout);
  // SIGINT or SIGTERM (on Windows: the console's Ctrl+C or close event); on
  // POSIX any signal.
  void signal(int sig);
  void kill();
  // Waits for the child to end; nullopt on timeout.
  std::optional<Exit> wait(std::chrono::milliseconds timeout);
  long pid() const;
  std::string out();
  std::string err();

 private:
  void reader(int stream, std::string& into);
  std::unique_ptr<OsProcess> process_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int openPipes_ = 2;
  std::thread outThread_, errThread_;
  std::optional<int> status_;
};

// Runs a program to its end (bounded by `timeout`, then killed).
Exit runToEnd(const std::vector<std::string>& argv, const EnvVars& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The exit status of a program that a signal (SIGINT, SIGTERM) ended the
// ordinary way.
int endedBySignalStatus(int sig);
// Whether a process with this id still exists.
bool processExists(long pid);

}  // namespace qv::test
