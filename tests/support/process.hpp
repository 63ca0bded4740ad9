#pragma once
// Running built programs (quorvex, the development backend) as real processes.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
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
  int status = -1;  // exit status; 128+N when killed by signal N
};

using EnvVars = std::map<std::string, std::string>;  // added to (or replacing in) the test's environment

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
  void signal(int sig);
  // Waits for the child to end; nullopt on timeout.
  std::optional<Exit> wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  std::string out();
  std::string err();

 private:
  void reader(int fd, std::string& into);
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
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


}  // namespace qv::test
