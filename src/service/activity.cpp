#include "service/activity.hpp"

#include <cstdint>
#include <mutex>

#include "capture/destination.hpp"

namespace qv {

namespace {
// A busy capture's destinations are mostly not in the cache: their table
// slots start loading this many entries ahead of use.
constexpr std::size_t kLoadAhead = 8;
}  // namespace

void ActivityTracker::dropOlderThan(SteadyClock::time_point cutoff) {
  // Arrivals are logged in time order: stop at the first one inside.
  while (!runs_.empty() && runs_.front().time < cutoff) {
    for (std::size_t i = 0; i < runs_.front().entries; ++i) {
      if (kLoadAhead < log_.size()) packetWindows_.prefetch(log_[kLoadAhead].destination);
      packetWindows_.find(log_.front().destination)->Packets -= log_.front().arrivals;
      log_.pop_front();
      ++logStart_;
    }
    runs_.pop_front();
  }
}

void ActivityTracker::packetStep(std::uint32_t d, SteadyClock::time_point now) {
  dropOlderThan(now - kWindow);
  PacketWindow& w = packetWindows_[d];
  if (runs_.empty() || runs_.back().time != now) runs_.push_back({now, 0});
  const std::uint64_t logEnd = logStart_ + log_.size();
  // The window's latest entry counts on if it is in this run and not full.
  std::uint8_t* count = w.Packets > 0 && w.Logged >= logEnd - runs_.back().entries
                            ? &log_[w.Logged - logStart_].arrivals
                            : nullptr;
  if (count && *count < UINT8_MAX) {
    ++*count;
  } else {
    w.Logged = logEnd;
    log_.push_back({d, 1});
    ++runs_.back().entries;
  }
  ++w.Packets;
  w.Last = now;
  if (w.Packets >= kEligiblePackets && !w.Stepped) {
    w.Stepped = true;
    stepped_.push_back(d);
  }
}

void ActivityTracker::packetSteps(const std::vector<std::uint32_t>& ds, SteadyClock::time_point now) {
  for (std::size_t i = 0; i < ds.size(); ++i) {
    if (i + kLoadAhead < ds.size()) packetWindows_.prefetch(ds[i + kLoadAhead]);
    packetStep(ds[i], now);
  }
}

std::vector<std::string> ActivityTracker::publish(State& state) {
  std::vector<std::string> due;
  if (stepped_.empty()) return due;
  {
    std::unique_lock lock(state.mu);
    for (std::uint32_t address : stepped_) {
      PacketWindow& w = *packetWindows_.find(address);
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
  // After a burst, the history's storage goes back.
  log_.shrink();
  runs_.shrink();
  {
    std::unique_lock lock(state.mu);
    packetWindows_.eraseIf([&](std::uint32_t address, const PacketWindow& w) {
      // A window the log still counts in cannot go (only a clock that went
      // back could leave one), or the log would name a destination not kept.
      if (now - w.Last <= kWindow || w.Packets > 0) return false;
      std::string text = destinationText(address);
      state.Eligible.erase(text);
      state.Decisions.erase(text);
      if (auto d = decided_.find(text); d != decided_.end()) {
        // A decision still running may yet commit: keep the mark, so that
        // the destination's next expiry releases again.
        if (!pending(text)) decided_.erase(d);
        out.release.push_back(std::move(text));
      }
      ++out.forgotten;
      return true;
    });
  }
  return out;
}

std::size_t ActivityTracker::windowSize(std::uint32_t d) const {
  const PacketWindow* w = packetWindows_.find(d);
  return w ? w->Packets : 0;
}

}  // namespace qv
