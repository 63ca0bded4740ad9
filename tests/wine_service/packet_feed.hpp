#pragma once
// The test's end of the WinDivert stand-in's feed (QV_WINDIVERT_FEED): a
// listener on 127.0.0.1 that the stand-in's capture handle connects to; each
// address sent is one captured packet to it.
#include <chrono>
#include <cstdint>
#include <string>

namespace qv::test {

class PacketFeed {
 public:
  PacketFeed();
  ~PacketFeed();
  PacketFeed(const PacketFeed&) = delete;
  PacketFeed& operator=(const PacketFeed&) = delete;
  std::uint16_t port() const { return port_; }
  // Waits for the capture handle to connect.
  bool accept(std::chrono::milliseconds timeout);
  bool send(const std::string& destination, int packets = 1);

 private:
  int listener_ = -1, connection_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qv::test
