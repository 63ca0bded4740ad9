#include "service/activity.hpp"

#include <mutex>

#include "capture/destination.hpp"

namespace qv {

void ActivityTracker::dropOlderThan(SteadyClock::time_point cutoff) {
  // Arrivals are logged in time order: stop at the first one inside.
  while (!runs_.empty() && runs_.front().time < cutoff) {
    for (std::size_t i = 0; i < runs_.front().arrivals; ++i) {
      --log_.front()->Packets;
      log_.pop_front();
    }
    runs_.pop_front();
  }
}

void ActivityTracker::packetStep(std::uint32_t d, SteadyClock::time_point now) {
  auto it = packetWindows_.try_emplace(d).first;
  PacketWindow& w = it->second;

  dropOlderThan(now - kWindow);
  if (runs_.empty() || runs_.back().time != now) runs_.push_back({now, 0});
  ++runs_.back().arrivals;
  log_.push_back(&w);
  ++w.Packets;
  w.Last = now;
  if (w.Packets >= kEligiblePackets && !w.Stepped) {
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
      state.Eligible[d] = static_cast<std::int64_t>(w.Packets);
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
  dropOlderThan(now - kWindow);
  {
    std::unique_lock lock(state.mu);
    for (auto it = packetWindows_.begin(); it != packetWindows_.end();) {
      // A window the log still counts in cannot go (only a clock that went
      // back could leave one), or the log would point at nothing.
      if (now - it->second.Last > kWindow && it->second.Packets == 0) {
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
  return it == packetWindows_.end() ? 0 : it->second.Packets;
}

}  // namespace qv
