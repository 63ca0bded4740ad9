#pragma once
// The operating system's part of test::Child (os_process_linux.cpp,
// os_process_windows.cpp): a started program with its standard output and
// error on pipes of their own and nothing on its input.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

class OsProcess {
 public:
  // `env`: the whole environment, "NAME=value" each. Throws when it cannot start.
  OsProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~OsProcess();
  OsProcess(const OsProcess&) = delete;
  OsProcess& operator=(const OsProcess&) = delete;

  // Blocks for output of stream 0 (standard output) or 1 (error); 0 at its end.
  std::size_t read(int stream, char* buf, std::size_t size);
  void signal(int sig);
  void kill();
  long id() const;
  // The exit status once it ended, nullopt on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

 private:
  struct Handles;
  std::unique_ptr<Handles> h_;
};

// The test's own environment, "NAME=value" each.
std::vector<std::string> currentEnvironment();
// Whether environment names that differ only in case are the same (Windows).
bool environmentIgnoresCase();
// The built programs' file name ending (".exe" on Windows).
extern const char* const kProgramSuffix;

}  // namespace qv::test
