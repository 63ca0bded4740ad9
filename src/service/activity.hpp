#pragma once
// Counting packets per destination over a sliding 30-second window: a
// destination with 100 packets or more in its window is eligible for an
// automatic decision; one silent for more than 30 seconds is forgotten.
// Everything here belongs to the service loop's thread.
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/context.hpp"
#include "core/ring.hpp"
#include "service/address_table.hpp"
#include "service/chunked_log.hpp"
#include "service/state.hpp"

namespace qv {

inline constexpr auto kWindow = std::chrono::seconds(30);
inline constexpr std::size_t kEligiblePackets = 100;

// One destination's window: how many of its arrivals lie in the last 30
// seconds, and when the latest came. The arrival times themselves are in the
// tracker's log, shared by all destinations.
struct PacketWindow {
  std::uint32_t Packets = 0;
  // Counted since the last publish, with enough packets to be eligible.
  bool Stepped = false;
  SteadyClock::time_point Last{};
  // Where in the tracker's log its latest arrivals are counted.
  std::uint64_t Logged = 0;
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
  // The packet steps of arrivals taken from the queue together, in order.
  void packetSteps(const std::vector<std::uint32_t>& ds, SteadyClock::time_point now);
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
  // Drops the arrivals strictly older than the cutoff from every window.
  void dropOlderThan(SteadyClock::time_point cutoff);

  // Keyed by address: a packet costs no text and no string hash.
  AddressTable<PacketWindow> packetWindows_;
  // Every arrival still inside some window, oldest first, in runs of
  // arrivals taken from the queue together, which share one time; within a
  // run, one entry per destination counts up to 255 of its arrivals. An
  // entry is 5 bytes (its destination, and its count beside it), so a new
  // destination costs no storage of its own and a busy one 5 bytes per run
  // rather than per packet.
  struct Run {
    SteadyClock::time_point time;
    std::size_t entries;
  };
  struct [[gnu::packed]] LogEntry {
    std::uint32_t destination;
    std::uint8_t arrivals;
  };
  Ring<Run> runs_;
  ChunkedLog<LogEntry> log_;
  std::uint64_t logStart_ = 0;  // the place of the log's first entry among all entries ever
  std::vector<std::uint32_t> stepped_;  // awaiting publish
  std::unordered_set<std::string> pendingDecisions_;
  // Destinations whose decision was started and that were not released since.
  std::unordered_set<std::string> decided_;
};

}  // namespace qv
