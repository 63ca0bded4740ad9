#pragma once
// A bounded first-in first-out queue shared between threads. Producers either
// offer without waiting (a full queue refuses) or send with waiting. A queue
// may report its arrivals to a Waker, so that one thread can wait on several
// queues at once (the service loop).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.hpp"

namespace qv {

// Wakes one waiting thread whenever any of the queues attached to it changes.
struct Waker {
  std::mutex mu;
  std::condition_variable_any cv;
  void notify() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
};

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity, std::shared_ptr<Waker> waker = nullptr)
      : capacity_(capacity), waker_(std::move(waker)) {}

  // Adds the item if there is room; never waits.
  bool offer(T item) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    arrived();
    return true;
  }

  // Waits for room until the context ends; false when it ended first.
  bool send(T item, const Context& ctx = Context::background()) {
    {
      std::unique_lock lock(mu_);
      auto token = ctx.token();
      while (items_.size() >= capacity_) {
        if (ctx.done()) return false;
        spaceCv_.wait_until(lock, token, ctx.wakeTime(), [&] { return items_.size() < capacity_; });
      }
      items_.push_back(std::move(item));
    }
    arrived();
    return true;
  }

  std::optional<T> tryReceive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    spaceCv_.notify_one();
    return out;
  }

  // Waits for an item until the context ends.
  std::optional<T> receive(const Context& ctx = Context::background()) {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      auto token = ctx.token();
      while (items_.empty()) {
        if (ctx.done()) return std::nullopt;
        itemCv_.wait_until(lock, token, ctx.wakeTime(), [&] { return !items_.empty(); });
      }
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    spaceCv_.notify_one();
    return out;
  }

  bool ready() const {
    std::lock_guard lock(mu_);
    return !items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  void arrived() {
    itemCv_.notify_one();
    if (waker_) waker_->notify();
  }

  const std::size_t capacity_;
  std::shared_ptr<Waker> waker_;
  mutable std::mutex mu_;
  std::condition_variable_any itemCv_, spaceCv_;
  std::deque<T> items_;
};

}  // namespace qv
