/*
 * Keeps the process-wide runner that a ScopedCommandRunner swaps in and restores, plus the check
 * and failure text shared by system runners.
 */
#include "core/command.hpp"

#include <atomic>

#include "core/text.hpp"

namespace qv {

namespace {
std::atomic<CommandRunner*> installed{nullptr};
}

CommandRunner& commandRunner() {
  if (CommandRunner* r = installed.load()) return *r;
  return systemCommandRunner();
}

// The exchange keeps the runner it replaces, so nested scopes restore in reverse order.
ScopedCommandRunner::ScopedCommandRunner(CommandRunner& r) : previous_(installed.exchange(&r)) {}
ScopedCommandRunner::~ScopedCommandRunner() { installed.store(previous_); }

std::optional<Error> refusedRun(const Context& ctx, const Argv& argv) {
  if (auto e = ctx.err()) return e;
  if (argv.empty()) return Error{"exec: no command"};
  return std::nullopt;
}

std::string runFailureText(const RunOutput& r) {
  return (r.error ? r.error->text : std::string()) + ": " + trimSpace(r.output);
}

}  // namespace qv
