#pragma once
// A capture handle fed by the test. Like a blocking capture library, its
// receive waits until the test supplies a packet or a failure and ignores the
// context; a test that runs a reader to its end instead says what to do when
// nothing is left (usually: end the context).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/capture.hpp"

namespace qv::test {

using Packet = std::vector<std::uint8_t>;

// An IPv4 UDP header (20 bytes) to `destination`, padded to `length` bytes.
inline Packet udpPacket(std::uint32_t destination, std::size_t length = 28,
                        std::uint8_t firstByte = 0x45, std::uint8_t protocol = 17) {
  Packet p(std::max<std::size_t>(length, 20));
  p[0] = firstByte;
  p[9] = protocol;
  for (int i = 0; i < 4; ++i) p[16 + i] = static_cast<std::uint8_t>(destination >> (24 - 8 * i));
  p.resize(length);
  return p;
}

struct FakeCapture {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<Packet>> pending;  // nothing = a failed receive
  int receives = 0;                           // receive calls begun
  bool closed = false;
  std::function<void()> whenEmpty;  // called instead of waiting, if set
  bool tellsReady = false;          // like libpcap: says whether a packet waits

  void push(std::optional<Packet> p) {
    std::lock_guard lock(mu);
    pending.push_back(std::move(p));
    cv.notify_all();
  }
  // Waits (bounded) until `pred` holds under the lock.
  bool waitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
};

class FakeHandle : public CaptureHandle {
 public:
  explicit FakeHandle(std::shared_ptr<FakeCapture> s) : s_(std::move(s)) {}

  RecvResult receive(const Context&) override {
    std::unique_lock lock(s_->mu);
    ++s_->receives;
    s_->cv.notify_all();
    if (s_->pending.empty() && s_->whenEmpty) {
      lock.unlock();
      s_->whenEmpty();
      return std::nullopt;
    }
    s_->cv.wait(lock, [&] { return !s_->pending.empty(); });
    auto p = std::move(s_->pending.front());
    s_->pending.pop_front();
    if (!p) return std::nullopt;
    last_ = packetHead(*p);
    return std::span(&last_, 1);
  }

  bool ready() override {
    std::lock_guard lock(s_->mu);
    return s_->tellsReady && !s_->pending.empty();
  }

  void close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeCapture> s_;
  PacketHead last_;  // the packet handed out, kept until the next receive
};

}  // namespace qv::test
