#pragma once
// Counting packets per destination over a sliding 30-second window: a
// destination with 100 packets or more in its window is eligible for an
// automatic decision; one silent for more than 30 seconds is forgotten.
// Everything here belongs to the service loop's thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/context.hpp"
#include "service/state.hpp"

namespace qv {

inline constexpr auto kWindow = std::chrono::seconds(30);
inline constexpr std::size_t kEligiblePackets = 100;

// Arrival times of one destination's packets, oldest first. Packets taken
// from the queue together share one time, and one entry of 8 bytes: the time
// in nanoseconds after the ring's base (40 bits, 18 minutes) and how many
// packets arrived then (24 bits). Times more than 18 minutes older than the
// newest are dropped (the windows keep 30 seconds). A ring that starts at two
// entries, doubles when full and halves when three quarters stand empty:
// most destinations are seen a few times only, while a steady stream reuses
// its storage and costs no allocation per packet.
class TimeRing {
 public:
  // Packets in the ring.
  std::size_t size() const { return packets_; }
  // Entries the storage holds.
  std::size_t capacity() const { return capacity_; }
  SteadyClock::time_point front() const { return timeOf(entry(0)); }
  SteadyClock::time_point back() const { return timeOf(entry(count_ - 1)); }
  // Drops the oldest time with every packet that arrived then.
  void popFront();
  // One packet at t, no earlier than back().
  void pushBack(SteadyClock::time_point t);

 private:
  std::uint64_t& entry(std::uint32_t i) { return buf_[(head_ + i) % capacity_]; }
  std::uint64_t entry(std::uint32_t i) const { return buf_[(head_ + i) % capacity_]; }
  SteadyClock::time_point timeOf(std::uint64_t e) const;
  void resize(std::uint32_t capacity);
  // Moves the base to the oldest time, so that newer times fit.
  void rebase();

  std::unique_ptr<std::uint64_t[]> buf_;
  SteadyClock::time_point base_{};
  std::uint32_t capacity_ = 0, head_ = 0, count_ = 0;
  std::size_t packets_ = 0;
};

struct PacketWindow {
  TimeRing Times;
  // Counted since the last publish, with enough packets to be eligible.
  bool Stepped = false;
  // The latest arrival; a window is never empty once made.
  SteadyClock::time_point Last() const { return Times.back(); }
};

struct Expiry {
  // Forgotten destinations that may hold routing of ours, in the order visited.
  std::vector<std::string> release;
  // How many destinations were forgotten in all.
  std::size_t forgotten = 0;
};

class ActivityTracker {
 public:
  // The packet step for destination d (an IPv4 address, host byte order) at
  // `now`: counts the packet in d's window.
  void packetStep(std::uint32_t d, SteadyClock::time_point now);
  // After a batch of packet steps, under one lock: the counts of the eligible
  // destinations stepped since the last publish go to the state. Returns
  // those for which a decision is due, in the order they became eligible;
  // they are marked pending and the caller starts their workers.
  std::vector<std::string> publish(State& state);
  // Forgets destinations silent for more than 30 seconds. Only those for
  // which a decision was started since their last release can hold a host
  // route or an allowed address of ours, so only they are handed back for
  // release: the others would only start commands that change nothing.
  Expiry idleExpiry(SteadyClock::time_point now, State& state);
  // A decision result for d was handled.
  void decisionDone(const std::string& d) { pendingDecisions_.erase(d); }

  bool pending(const std::string& d) const { return pendingDecisions_.count(d) > 0; }
  std::size_t tracked() const { return packetWindows_.size(); }
  std::size_t windowSize(std::uint32_t d) const;

 private:
  // Keyed by address: a packet costs no text and no string hash.
  using Windows = std::unordered_map<std::uint32_t, PacketWindow>;
  Windows packetWindows_;
  std::vector<Windows::value_type*> stepped_;  // awaiting publish
  std::unordered_set<std::string> pendingDecisions_;
  // Destinations whose decision was started and that were not released since.
  std::unordered_set<std::string> decided_;
};

}  // namespace qv
