#pragma once
// Counting packets per destination over a sliding 30-second window: a
// destination with 100 packets or more in its window is eligible for an
// automatic decision; one silent for more than 30 seconds is forgotten.
// Everything here belongs to the service loop's thread.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/context.hpp"
#include "service/state.hpp"

namespace qv {

inline constexpr auto kWindow = std::chrono::seconds(30);
inline constexpr std::size_t kEligiblePackets = 100;

// Arrival times of one destination's packets, oldest first. A ring that only
// grows, so a steady stream costs no allocation per packet.
class TimeRing {
 public:
  std::size_t size() const { return count_; }
  SteadyClock::time_point front() const { return buf_[head_]; }
  void popFront() {
    head_ = (head_ + 1) % buf_.size();
    --count_;
  }
  void pushBack(SteadyClock::time_point t);

 private:
  std::vector<SteadyClock::time_point> buf_;
  std::size_t head_ = 0, count_ = 0;
};

struct PacketWindow {
  TimeRing Times;
  SteadyClock::time_point Last;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class ActivityTracker {
 public:
  // The packet step for destination d at `now`; true when a decision for d
  // is due (it is then marked pending and the caller starts the worker).
  bool packetStep(const std::string& d, SteadyClock::time_point now, State& state);
  // Forgets destinations silent for more than 30 seconds and returns them
  // in the order visited, for release.
  std::vector<std::string> idleExpiry(SteadyClock::time_point now, State& state);
  // A decision result for d was handled.
  void decisionDone(const std::string& d) { pendingDecisions_.erase(d); }

  bool pending(const std::string& d) const { return pendingDecisions_.count(d) > 0; }
  std::size_t tracked() const { return packetWindows_.size(); }
  std::size_t windowSize(const std::string& d) const;

 private:
  std::unordered_map<std::string, PacketWindow, TextHash, std::equal_to<>> packetWindows_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> pendingDecisions_;
};

}  // namespace qv
