#pragma once
// Synthetic captured packets for the benchmarks: IPv4 UDP packets to 1,000
// public destinations and a capture handle that hands them out.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "capture/capture.hpp"

namespace qv::bench {

// The i-th of the 1,000 public destinations (203.0.113.0 onwards, varied digits).
inline std::uint32_t tableAddress(std::uint32_t i) {
  return (203u << 24 | 0u << 16 | 113u << 8) + i * 257;
}

using Packet = std::vector<std::uint8_t>;

inline Packet udpPacket(std::uint32_t destination, std::uint8_t firstByte = 0x45,
                        std::uint8_t protocol = 17) {
  Packet p(48);
  p[0] = firstByte;
  p[9] = protocol;
  for (int i = 0; i < 4; ++i) p[16 + i] = static_cast<std::uint8_t>(destination >> (24 - 8 * i));
  return p;
}

// 1,000 public destinations; with `mixed`, one packet in ten is something a
// reader drops (private, multicast, IPv6, TCP).
inline std::vector<Packet> packetTable(bool mixed) {
  std::vector<Packet> table;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    std::uint32_t address = tableAddress(i);
    if (mixed && i % 10 == 3) {
      switch (i / 10 % 4) {
        case 0:
          table.push_back(udpPacket(0x0A000000 + i));
          break;  // 10.0.0.0/8
        case 1:
          table.push_back(udpPacket(0xE00000FB));
          break;  // 224.0.0.251
        case 2:
          table.push_back(udpPacket(address, 0x60));
          break;  // IPv6
        default:
          table.push_back(udpPacket(address, 0x45, 6));
          break;  // TCP
      }
    } else {
      table.push_back(udpPacket(address));
    }
  }
  return table;
}

// Hands out `count` packets from a table, as fast as it can or at `rate`
// packets per second (busy-waiting, like a capture library under load), then
// ends the reader's context. Like a capture library, it hands out what is
// due in batches, up to kOfferBatch.
class TableHandle : public CaptureHandle {
 public:
  TableHandle(const std::vector<Packet>& table, std::size_t count, Context end, double rate = 0)
      : remaining_(count), end_(std::move(end)), rate_(rate) {
    for (const Packet& p : table) heads_.push_back(packetHead(p));
  }
  RecvResult receive(const Context&) override {
    if (remaining_ == 0) {
      end_.cancel();
      return std::nullopt;
    }
    if (handed_ == 0) start_ = SteadyClock::now();
    while (!due()) {
    }
    const std::size_t first = next_;
    for (; next_ - first < kOfferBatch && remaining_ > 0 && next_ < heads_.size() && due(); ++next_) {
      --remaining_;
      ++handed_;
    }
    auto batch = std::span<const PacketHead>(heads_).subspan(first, next_ - first);
    if (next_ == heads_.size()) next_ = 0;
    return batch;
  }
  bool ready() override { return remaining_ > 0 && due(); }
  void close() override {}

 private:
  // Whether the next packet is due.
  bool due() const {
    return rate_ <= 0 || SteadyClock::now() >= start_ + std::chrono::duration_cast<SteadyClock::duration>(
                                                            std::chrono::duration<double>((handed_ + 1) / rate_));
  }

  std::vector<PacketHead> heads_;
  std::size_t next_ = 0;
  std::size_t remaining_;
  Context end_;
  double rate_;
  std::uint64_t handed_ = 0;
  SteadyClock::time_point start_;
};

}  // namespace qv::bench
