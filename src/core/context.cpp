/*
 * Each Context shares a Node holding a stop source, an optional deadline and the reason it ended.
 * A derived node registers a stop callback on its parent's source, so a parent's end reaches its
 * children with the same reason. Deadlines run no timer: err() notices a passed deadline and ends
 * the node then.
 */
#include "core/context.hpp"

#include <functional>

namespace qv {

namespace {
enum Reason : int { kRunning = 0, kCanceled = 1, kDeadline = 2 };
}

struct Context::Node {
  std::stop_source source;
  std::optional<SteadyClock::time_point> deadline;
  std::atomic<int> reason{kRunning};
  std::shared_ptr<Node> parent;  // keeps the parent's source alive while linked
  std::optional<std::stop_callback<std::function<void()>>> link;

  // Only the first end sets the reason and stops the source; a cancel after a deadline keeps
  // kDeadline.
  void end(int why) {
    int expected = kRunning;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }
};

Context Context::background() {
  static const Context root{std::make_shared<Node>()};
  return root;
}

// The child's deadline is the earlier of the parent's and the given one: parent 10 s, asked 5 s
// gives 5 s; asked 20 s gives 10 s.
Context Context::derive(std::optional<SteadyClock::time_point> deadline) const {
  auto child = std::make_shared<Node>();
  child->parent = node_;
  child->deadline = node_->deadline;
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  // Weak, so the parent's callback does not keep the child alive; if the parent has already ended,
  // the callback runs during emplace.
  std::weak_ptr<Node> weak = child;
  Node* parent = node_.get();
  child->link.emplace(parent->source.get_token(), std::function<void()>([weak, parent] {
                        if (auto c = weak.lock()) c->end(parent->reason.load());
                      }));
  return Context{std::move(child)};
}

Context Context::withCancel() const { return derive(std::nullopt); }
Context Context::withDeadline(SteadyClock::time_point d) const { return derive(d); }

void Context::cancel() const {
  // The shared root never ends, so cancelling it does nothing.
  if (node_ != background().node_) node_->end(kCanceled);
}

std::optional<Error> Context::err() const {
  int r = node_->reason.load();
  if (r == kRunning && node_->deadline && SteadyClock::now() >= *node_->deadline) {
    node_->end(kDeadline);
    r = node_->reason.load();
  }
  switch (r) {
    case kCanceled: return Error{kContextCanceled};
    case kDeadline: return Error{kDeadlineExceeded};
    default: return std::nullopt;
  }
}

std::stop_token Context::token() const { return node_->source.get_token(); }
std::optional<SteadyClock::time_point> Context::deadline() const { return node_->deadline; }

SteadyClock::time_point Context::wakeTime() const {
  return node_->deadline.value_or(SteadyClock::now() + std::chrono::hours(24 * 365));
}

}  // namespace qv
