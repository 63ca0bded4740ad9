#include "service/activity.hpp"

#include <algorithm>
#include <mutex>

#include "capture/destination.hpp"

namespace qv {

namespace {
constexpr std::uint32_t kFirstCapacity = 2;
// An entry: the packets in its top 24 bits, the time after the base below.
constexpr int kTimeBits = 40;
constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << kTimeBits) - 1;
constexpr std::uint64_t kOnePacket = std::uint64_t{1} << kTimeBits;
constexpr std::uint64_t kMostPackets = (std::uint64_t{1} << (64 - kTimeBits)) - 1;
}  // namespace

SteadyClock::time_point TimeRing::timeOf(std::uint64_t e) const {
  return base_ + std::chrono::nanoseconds(e & kTimeMask);
}

void TimeRing::resize(std::uint32_t capacity) {
  auto grown = std::make_unique_for_overwrite<std::uint64_t[]>(capacity);
  for (std::uint32_t i = 0; i < count_; ++i) grown[i] = entry(i);
  buf_ = std::move(grown);
  capacity_ = capacity;
  head_ = 0;
}

void TimeRing::rebase() {
  const std::uint64_t shift = entry(0) & kTimeMask;
  for (std::uint32_t i = 0; i < count_; ++i) entry(i) -= shift;
  base_ += std::chrono::nanoseconds(shift);
}

void TimeRing::pushBack(SteadyClock::time_point t) {
  if (count_ > 0) {
    std::uint64_t& last = entry(count_ - 1);
    if (timeOf(last) == t && last >> kTimeBits < kMostPackets) {
      last += kOnePacket;
      ++packets_;
      return;
    }
  }
  const auto span = [&](SteadyClock::time_point from) { return static_cast<std::uint64_t>((t - from).count()); };
  while (count_ > 0 && span(front()) > kTimeMask) popFront();
  if (count_ == 0) base_ = t;
  else if (span(base_) > kTimeMask) rebase();
  if (count_ == capacity_) resize(capacity_ == 0 ? kFirstCapacity : capacity_ * 2);
  entry(count_) = kOnePacket | span(base_);
  ++count_;
  ++packets_;
}

void TimeRing::popFront() {
  packets_ -= entry(0) >> kTimeBits;
  head_ = (head_ + 1) % capacity_;
  --count_;
  // Give back what a burst left behind, keeping room to grow again twice.
  if (capacity_ > kFirstCapacity && count_ <= capacity_ / 4) resize(std::max(capacity_ / 2, kFirstCapacity));
}

void ActivityTracker::packetStep(std::uint32_t d, SteadyClock::time_point now) {
  auto it = packetWindows_.try_emplace(d).first;
  PacketWindow& w = it->second;

  // Entries are in arrival order: drop those strictly older than the window.
  auto cutoff = now - kWindow;
  while (w.Times.size() > 0 && w.Times.front() < cutoff) w.Times.popFront();
  w.Times.pushBack(now);
  if (w.Times.size() >= kEligiblePackets && !w.Stepped) {
    w.Stepped = true;
    stepped_.push_back(&*it);
  }
}

std::vector<std::string> ActivityTracker::publish(State& state) {
  std::vector<std::string> due;
  if (stepped_.empty()) return due;
  {
    std::unique_lock lock(state.mu);
    for (auto* stepped : stepped_) {
      auto& [address, w] = *stepped;
      std::string d = destinationText(address);
      state.Eligible[d] = static_cast<std::int64_t>(w.Times.size());
      if (!state.Decisions.contains(d) && !pendingDecisions_.contains(d)) due.push_back(std::move(d));
      w.Stepped = false;
    }
  }
  stepped_.clear();
  for (const std::string& d : due) {
    pendingDecisions_.insert(d);
    decided_.insert(d);
  }
  return due;
}

Expiry ActivityTracker::idleExpiry(SteadyClock::time_point now, State& state) {
  Expiry out;
  {
    std::unique_lock lock(state.mu);
    for (auto it = packetWindows_.begin(); it != packetWindows_.end();) {
      if (now - it->second.Last() > kWindow) {
        std::string text = destinationText(it->first);
        state.Eligible.erase(text);
        state.Decisions.erase(text);
        if (auto d = decided_.find(text); d != decided_.end()) {
          // A decision still running may yet commit: keep the mark, so that
          // the destination's next expiry releases again.
          if (!pending(text)) decided_.erase(d);
          out.release.push_back(std::move(text));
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

std::size_t ActivityTracker::windowSize(std::uint32_t d) const {
  auto it = packetWindows_.find(d);
  return it == packetWindows_.end() ? 0 : it->second.Times.size();
}

}  // namespace qv
