#include "service/activity.hpp"

#include <mutex>

namespace qv {

void TimeRing::pushBack(SteadyClock::time_point t) {
  if (count_ == buf_.size()) {
    std::vector<SteadyClock::time_point> grown;
    grown.reserve(buf_.empty() ? 128 : buf_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) grown.push_back(buf_[(head_ + i) % buf_.size()]);
    grown.resize(grown.capacity());
    buf_ = std::move(grown);
    head_ = 0;
  }
  buf_[(head_ + count_) % buf_.size()] = t;
  ++count_;
}

bool ActivityTracker::packetStep(const std::string& d, SteadyClock::time_point now, State& state) {
  auto it = packetWindows_.find(d);
  if (it == packetWindows_.end()) it = packetWindows_.emplace(d, PacketWindow{}).first;
  PacketWindow& w = it->second;

  // Entries are in arrival order: drop those strictly older than the window.
  auto cutoff = now - kWindow;
  while (w.Times.size() > 0 && w.Times.front() < cutoff) w.Times.popFront();
  w.Times.pushBack(now);
  w.Last = now;
  if (w.Times.size() < kEligiblePackets) return false;

  bool decided;
  {
    std::unique_lock lock(state.mu);
    state.Eligible[d] = static_cast<std::int64_t>(w.Times.size());
    decided = state.Decisions.count(d) > 0;
  }
  if (decided || pendingDecisions_.count(d)) return false;
  pendingDecisions_.insert(d);
  return true;
}

std::vector<std::string> ActivityTracker::idleExpiry(SteadyClock::time_point now, State& state) {
  std::vector<std::string> expired;
  std::unique_lock lock(state.mu);
  for (auto it = packetWindows_.begin(); it != packetWindows_.end();) {
    if (now - it->second.Last > kWindow) {
      state.Eligible.erase(it->first);
      state.Decisions.erase(it->first);
      expired.push_back(it->first);
      it = packetWindows_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

std::size_t ActivityTracker::windowSize(const std::string& d) const {
  auto it = packetWindows_.find(d);
  return it == packetWindows_.end() ? 0 : it->second.Times.size();
}

}  // namespace qv
