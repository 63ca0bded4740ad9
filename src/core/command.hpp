#pragma once
// Running external programs. Always an argument vector, never a shell; the
// program's standard output and error are captured together. A run bound to a
// context is killed, with its children, when the context ends, and a context
// that has already ended keeps the program from starting.
//
// Everything that runs a command goes through commandRunner(), which tests
// replace with a scripted runner that records every argument vector.
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"

namespace qv {

using Argv = std::vector<std::string>;

struct RunOutput {
  std::string output;          // standard output and error, interleaved as written
  std::optional<Error> error;  // one plain line: "exit status 1", why it could not start, ...
  bool ok() const { return !error; }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual RunOutput run(const Context& ctx, const Argv& argv) = 0;
};

// The process-wide runner: the operating system's unless a test installed another.
CommandRunner& commandRunner();
// The operating system's runner (implemented in platform/, one file per OS).
CommandRunner& systemCommandRunner();

// Installs a runner for the lifetime of this object (tests).
class ScopedCommandRunner {
 public:
  explicit ScopedCommandRunner(CommandRunner& r);
  ~ScopedCommandRunner();
  ScopedCommandRunner(const ScopedCommandRunner&) = delete;
  ScopedCommandRunner& operator=(const ScopedCommandRunner&) = delete;

 private:
  CommandRunner* previous_;
};

// Why a system runner must not start `argv` at all: its context has already
// ended, or there is no program to start.
std::optional<Error> refusedRun(const Context& ctx, const Argv& argv);

// "%s: %s" of a failed run: its error text and its output trimmed of white space.
std::string runFailureText(const RunOutput& r);

}  // namespace qv
