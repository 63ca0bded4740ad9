#include "service/activity.hpp"

#include <algorithm>
#include <mutex>

namespace qv {

namespace {
constexpr std::uint32_t kFirstCapacity = 2;
}

void TimeRing::resize(std::uint32_t capacity) {
  auto grown = std::make_unique_for_overwrite<SteadyClock::time_point[]>(capacity);
  for (std::uint32_t i = 0; i < count_; ++i) grown[i] = buf_[(head_ + i) % capacity_];
  buf_ = std::move(grown);
  capacity_ = capacity;
  head_ = 0;
}

void TimeRing::pushBack(SteadyClock::time_point t) {
  if (count_ == capacity_) resize(capacity_ == 0 ? kFirstCapacity : capacity_ * 2);
  buf_[(head_ + count_) % capacity_] = t;
  ++count_;
}

void TimeRing::popFront() {
  head_ = (head_ + 1) % capacity_;
  --count_;
  // Give back what a burst left behind, keeping room to grow again twice.
  if (capacity_ > kFirstCapacity && count_ <= capacity_ / 4) resize(std::max(capacity_ / 2, kFirstCapacity));
}

bool ActivityTracker::packetStep(const std::string& d, SteadyClock::time_point now, State& state) {
  auto it = packetWindows_.find(d);
  if (it == packetWindows_.end()) it = packetWindows_.emplace(d, PacketWindow{}).first;
  PacketWindow& w = it->second;

  // Entries are in arrival order: drop those strictly older than the window.
  auto cutoff = now - kWindow;
  while (w.Times.size() > 0 && w.Times.front() < cutoff) w.Times.popFront();
  w.Times.pushBack(now);
  if (w.Times.size() < kEligiblePackets) return false;

  bool decided;
  {
    std::unique_lock lock(state.mu);
    state.Eligible[d] = static_cast<std::int64_t>(w.Times.size());
    decided = state.Decisions.count(d) > 0;
  }
  if (decided || pendingDecisions_.count(d)) return false;
  pendingDecisions_.insert(d);
  decided_.insert(d);
  return true;
}

Expiry ActivityTracker::idleExpiry(SteadyClock::time_point now, State& state) {
  Expiry out;
  {
    std::unique_lock lock(state.mu);
    for (auto it = packetWindows_.begin(); it != packetWindows_.end();) {
      if (now - it->second.Last() > kWindow) {
        state.Eligible.erase(it->first);
        state.Decisions.erase(it->first);
        if (auto d = decided_.find(it->first); d != decided_.end()) {
          // A decision still running may yet commit: keep the mark, so that
          // the destination's next expiry releases again.
          if (!pending(it->first)) decided_.erase(d);
          out.release.push_back(it->first);
        }
        ++out.forgotten;
        it = packetWindows_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The bucket array does not shrink by itself after a mass expiry.
  if (out.forgotten > packetWindows_.size()) packetWindows_.rehash(0);
  return out;
}

std::size_t ActivityTracker::windowSize(const std::string& d) const {
  auto it = packetWindows_.find(d);
  return it == packetWindows_.end() ? 0 : it->second.Times.size();
}

}  // namespace qv
