#pragma once
// A command runner that records every argument vector and answers from a script.
#include <functional>
#include <mutex>
#include <vector>

#include "core/command.hpp"

namespace qv::test {

class ScriptedRunner : public CommandRunner {
 public:
  using Responder = std::function<RunOutput(const Argv&)>;

  // Every command succeeds with no output unless a responder says otherwise.
  explicit ScriptedRunner(Responder r = {}) : respond_(std::move(r)), scope_(*this) {}

  RunOutput run(const Context& ctx, const Argv& argv) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(argv);
    }
    if (auto e = ctx.err()) return {"", e};
    return respond_ ? respond_(argv) : RunOutput{};
  }

  std::vector<Argv> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void setResponder(Responder r) { respond_ = std::move(r); }

  static RunOutput ok(std::string out = "") { return {std::move(out), std::nullopt}; }
  static RunOutput fail(std::string out, std::string err = "exit status 1") { return {std::move(out), Error{std::move(err)}}; }

 private:
  mutable std::mutex mu_;
  std::vector<Argv> calls_;
  Responder respond_;
  ScopedCommandRunner scope_;
};

}  // namespace qv::test
