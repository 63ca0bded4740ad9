#pragma once
// Destination capture: readers that watch copies of outbound IPv4 UDP packets
// and offer each public destination to the service loop's queue.
//
// The receive loop is written once against CaptureHandle. A handle whose
// receive blocks until the next packet (WinDivert) ignores the context; a
// handle that polls (libpcap) also returns, with nothing, once the context
// has ended, so that its reader leaves promptly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace qv {

// Destinations travel as IPv4 addresses (host byte order): the loop counts
// them by address and writes the text only for the state and decisions.
using DestinationQueue = Channel<std::uint32_t>;
inline constexpr std::size_t kDestinationQueueCapacity = 8192;
// The most destinations a reader holds before it offers them.
inline constexpr std::size_t kOfferBatch = 256;
// How full the queue may get before a reader with more packets ready wakes the loop.
inline constexpr std::size_t kWakeLoopAt = kDestinationQueueCapacity / 4;

// What a reader looks at of one packet: the start of its IP header, where
// the version, the protocol and the destination are (the first 20 bytes).
struct PacketHead {
  std::uint8_t length = 0;  // how many of `bytes` the packet had
  std::array<std::uint8_t, 20> bytes{};
  std::span<const std::uint8_t> view() const { return std::span(bytes).first(length); }
};
// The head of a packet that starts at its IP header.
PacketHead packetHead(std::span<const std::uint8_t> packet);

// The packets received, one or more, valid until the next receive; or
// nothing when the receive failed or, for a polling handle, the context ended.
using RecvResult = std::optional<std::span<const PacketHead>>;

class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
  // Waits for packets and hands out those ready, up to a batch (kOfferBatch).
  virtual RecvResult receive(const Context& ctx) = 0;
  // True when the next receive returns at once with packets. A handle that
  // cannot tell says false, and its reader then hands over every
  // destination before it receives again.
  virtual bool ready() { return false; }
  virtual void close() = 0;
};

// One handle to open: the capture layer (meaningful to WinDivert only) and
// the filter in the capture library's own language.
struct CaptureSpec {
  int layer;
  std::string_view filter;
};

namespace windowsCapture {
// Both with priority 0 and flags 5 (sniff 1 + receive-only 4).
inline constexpr short kPriority = 0;
inline constexpr std::uint64_t kFlags = 5;
inline constexpr CaptureSpec handles[] = {
    {0, "outbound and ip and udp and udp.DstPort != 51820 and udp.DstPort != 51841"},  // own
    {1, "ip and udp and udp.DstPort != 51820 and udp.DstPort != 51841"},               // forwarded
};
}  // namespace windowsCapture

namespace linuxCapture {
// Device "any", outbound: one handle sees both own and forwarded packets.
inline constexpr CaptureSpec handles[] = {
    {0, "outbound and ip and udp and not dst port 51820 and not dst port 51841"},
};
}  // namespace linuxCapture

using CaptureOpener = std::function<Result<std::unique_ptr<CaptureHandle>>(const CaptureSpec&)>;

// This build's capture library (capture_linux.cpp / capture_windows.cpp):
// its handles in opening order, and how one opens.
std::span<const CaptureSpec> platformCaptureHandles();
Result<std::unique_ptr<CaptureHandle>> openCaptureHandle(const CaptureSpec& source);

// Opens the platform's handles in order, each with its reader. The first
// failure is returned at once and no later handle is tried; readers already
// started keep running. The readers share ownership of the queue, so it
// outlives a service loop that returns before they do.
Status startDestinationMonitor(const Context& ctx, std::shared_ptr<DestinationQueue> queue);
Status startDestinationMonitor(const Context& ctx, std::shared_ptr<DestinationQueue> queue,
                               std::span<const CaptureSpec> sources, const CaptureOpener& open);

// Opens one handle and starts its reader as a detached thread: a reader
// waiting inside a blocking receive cannot be joined.
Status openCapture(const Context& ctx, std::shared_ptr<DestinationQueue> queue,
                   const CaptureSpec& source, const CaptureOpener& open = openCaptureHandle);

// The receive loop of one handle, until the context has ended; then closes
// the handle. The context is tested between receives only. Destinations of
// packets that the handle has ready one after another (a block of the
// kernel's ring) are offered in batches under one lock each, and the loop is
// woken once per block instead of once per packet.
void captureReader(const Context& ctx, CaptureHandle& handle, DestinationQueue& queue);

}  // namespace qv
