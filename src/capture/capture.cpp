#include "capture/capture.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/destination.hpp"
#include "core/sleep.hpp"

namespace qv {

namespace {
constexpr int kFailuresBeforePause = 8;
constexpr auto kFailurePause = std::chrono::milliseconds(100);
}  // namespace

Status startDestinationMonitor(const Context& ctx, std::shared_ptr<DestinationQueue> queue) {
  return startDestinationMonitor(ctx, std::move(queue), platformCaptureHandles(),
                                 openCaptureHandle);
}

Status startDestinationMonitor(const Context& ctx, std::shared_ptr<DestinationQueue> queue,
                               std::span<const CaptureSpec> sources, const CaptureOpener& open) {
  for (const auto& source : sources)
    if (auto st = openCapture(ctx, queue, source, open); !st) return st;
  return {};
}

Status openCapture(const Context& ctx, std::shared_ptr<DestinationQueue> queue,
                   const CaptureSpec& source, const CaptureOpener& open) {
  auto handle = open(source);
  if (!handle) return handle.error();
  std::shared_ptr<CaptureHandle> owned = std::move(*handle);
  try {
    std::thread([ctx, owned, queue] { captureReader(ctx, *owned, *queue); }).detach();
  } catch (const std::system_error& e) {
    owned->close();
    return Error{e.what()};
  }
  return {};
}

PacketHead packetHead(std::span<const std::uint8_t> packet) {
  PacketHead head;
  head.length = static_cast<std::uint8_t>(std::min(packet.size(), head.bytes.size()));
  std::copy_n(packet.begin(), head.length, head.bytes.begin());
  return head;
}

void captureReader(const Context& ctx, CaptureHandle& handle, DestinationQueue& queue) {
  std::vector<std::uint32_t> held;
  held.reserve(kOfferBatch);
  int failures = 0;
  // While the handle has more packets ready, batches go to the queue without
  // waking the loop: it wakes once the handle runs dry (once per block of the
  // kernel's ring) rather than once per batch, or early when the queue fills.
  bool unannounced = false;
  while (!ctx.done()) {
    auto packets = handle.receive(ctx);
    if (!packets) {
      // A failed receive is skipped at once; one that keeps failing (the
      // device went away) must not spin a core.
      if (++failures >= kFailuresBeforePause && !ctx.done()) sleepFor(kFailurePause);
      continue;
    }
    failures = 0;
    for (const PacketHead& packet : *packets)
      if (auto destination = packetDestination(packet.view())) held.push_back(*destination);
    const bool more = handle.ready();
    if (!held.empty()) {
      const bool wake = !more || queue.size() + held.size() >= kWakeLoopAt;
      queue.offerAll(held, wake ? Wake::now : Wake::later);
      unannounced = !wake;
    } else if (unannounced && !more) {
      queue.wake();
      unannounced = false;
    }
  }
  if (unannounced) queue.wake();
  handle.close();
}

}  // namespace qv
