#pragma once
// A bounded first-in first-out queue shared between threads. Producers either
// offer without waiting (a full queue refuses) or send with waiting. A queue
// may report its arrivals to a Waker, so that one thread can wait on several
// queues at once (the service loop).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/context.hpp"
#include "core/ring.hpp"

namespace qv {

// Wakes a thread waiting on several queues when any of them gets an item.
// The waiting thread counts itself in `waiting` (under `mu`) before it checks
// the queues; producers notify only while someone is counted, so a busy
// consumer costs producers nothing.
struct Waker {
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<int> waiting{0};
  void notify() {
    if (waiting.load() == 0) return;
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
  // Waits until `ready()` holds, the token is stopped or `until` passes.
  template <class Ready>
  void wait(std::stop_token token, std::chrono::steady_clock::time_point until, Ready ready) {
    std::unique_lock lock(mu);
    ++waiting;  // counted before looking, so no arrival goes unnoticed
    cv.wait_until(lock, token, until, ready);
    --waiting;
  }
};

enum class Wake { now, later };

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity, std::shared_ptr<Waker> waker = nullptr)
      : capacity_(capacity), waker_(std::move(waker)), items_(capacity) {}

  // Adds the item if there is room; never waits.
  bool offer(T item) {
    bool receiverWaits;
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      count_.store(items_.size());
      receiverWaits = receivers_ > 0;
    }
    arrived(receiverWaits);
    return true;
  }

  // Adds as many of `items` as there is room for, in order, under one lock
  // and with one wake-up; the rest are dropped. Empties `items`, keeping its
  // storage for the next batch. Returns how many were added. A producer with
  // more on its way may leave the receiver asleep (Wake::later) and wake it
  // when it is done (wake()).
  std::size_t offerAll(std::vector<T>& items, Wake when = Wake::now) {
    std::size_t n;
    bool receiverWaits;
    {
      std::lock_guard lock(mu_);
      n = std::min(items.size(), capacity_ - std::min(capacity_, items_.size()));
      for (std::size_t i = 0; i < n; ++i) items_.push_back(std::move(items[i]));
      count_.store(items_.size());
      receiverWaits = receivers_ > 0;
    }
    items.clear();
    if (n > 0 && when == Wake::now) arrived(receiverWaits);
    return n;
  }

  void wake() {
    bool receiverWaits;
    {
      std::lock_guard lock(mu_);
      receiverWaits = receivers_ > 0;
    }
    arrived(receiverWaits);
  }

  // Waits for room until the context ends; false when it ended first.
  bool send(T item, const Context& ctx = Context::background()) {
    bool receiverWaits;
    {
      std::unique_lock lock(mu_);
      auto token = ctx.token();
      while (items_.size() >= capacity_) {
        if (ctx.done()) return false;
        ++senders_;
        spaceCv_.wait_until(lock, token, ctx.wakeTime(), [&] { return items_.size() < capacity_; });
        --senders_;
      }
      items_.push_back(std::move(item));
      count_.store(items_.size());
      receiverWaits = receivers_ > 0;
    }
    arrived(receiverWaits);
    return true;
  }

  std::optional<T> tryReceive() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return take(lock);
  }

  // Takes up to `max` items at once, appended to `out`: one lock for all.
  std::size_t drain(std::vector<T>& out, std::size_t max) {
    std::size_t n;
    bool senderWaits;
    {
      std::lock_guard lock(mu_);
      n = std::min(max, items_.size());
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
      }
      count_.store(items_.size());
      senderWaits = senders_ > 0;
    }
    if (senderWaits && n > 0) spaceCv_.notify_all();
    return n;
  }

  // Waits for an item until the context ends.
  std::optional<T> receive(const Context& ctx = Context::background()) {
    std::unique_lock lock(mu_);
    auto token = ctx.token();
    while (items_.empty()) {
      if (ctx.done()) return std::nullopt;
      ++receivers_;
      itemCv_.wait_until(lock, token, ctx.wakeTime(), [&] { return !items_.empty(); });
      --receivers_;
    }
    return take(lock);
  }

  // Without the lock: a consumer polls this for every event it handles.
  // Sequentially consistent, like Waker::waiting, so that a producer's
  // arrival and a consumer counting itself in as waiter always see each other.
  bool ready() const { return count_.load() > 0; }
  std::size_t size() const { return count_.load(); }
  std::size_t capacity() const { return capacity_; }

 private:
  // Takes the first item (the lock held, the queue not empty), then releases
  // the lock and wakes a sender waiting for room.
  T take(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front());
    items_.pop_front();
    count_.store(items_.size());
    bool senderWaits = senders_ > 0;
    lock.unlock();
    if (senderWaits) spaceCv_.notify_one();
    return item;
  }

  void arrived(bool receiverWaits) {
    if (receiverWaits) itemCv_.notify_one();
    if (waker_) waker_->notify();
  }

  const std::size_t capacity_;
  std::shared_ptr<Waker> waker_;
  mutable std::mutex mu_;
  std::condition_variable_any itemCv_, spaceCv_;
  Ring<T> items_;
  std::atomic<std::size_t> count_{0};  // items_.size(), readable without the lock
  int senders_ = 0, receivers_ = 0;    // threads waiting in send() or receive()
};

}  // namespace qv
