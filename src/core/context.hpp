#pragma once
// Context: cancellation plus an optional deadline, passed to everything that
// blocks. A derived context ends when its parent ends, when it is cancelled,
// or when its deadline passes, whichever comes first.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/result.hpp"

namespace qv {

using SteadyClock = std::chrono::steady_clock;

inline const char* const kContextCanceled = "context canceled";
inline const char* const kDeadlineExceeded = "context deadline exceeded";

class Context {
 public:
  // A context that never ends.
  static Context background();

  // A child that ends with this one, or earlier when cancel() is called on it.
  Context withCancel() const;
  // A child that also ends at `deadline` (or at the parent's, if earlier).
  Context withDeadline(SteadyClock::time_point deadline) const;
  Context withTimeout(SteadyClock::duration d) const { return withDeadline(SteadyClock::now() + d); }

  // Ends this context and its descendants; the parent is untouched.
  void cancel() const;

  // Why the context ended, or nothing while it runs. Noticing a passed
  // deadline here also ends the context for those who wait on token().
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }

  std::stop_token token() const;
  std::optional<SteadyClock::time_point> deadline() const;
  // The deadline, or a time so far ahead that waits may use it unconditionally.
  SteadyClock::time_point wakeTime() const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  Context derive(std::optional<SteadyClock::time_point> deadline) const;
  std::shared_ptr<Node> node_;
};

}  // namespace qv
