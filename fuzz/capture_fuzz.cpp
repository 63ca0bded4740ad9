// Captured packet handling: the destination filter and text, and one reader
// pass over a handle that delivers the input as a single packet.
#include <algorithm>
#include <span>

#include "capture/capture.hpp"
#include "capture/destination.hpp"
#include "check.hpp"

namespace {

using namespace qv;

// Hands out the input once, then ends the reader's context.
class OnePacket : public CaptureHandle {
 public:
  OnePacket(std::span<const std::uint8_t> packet, Context ctx)
      : packet_(packet), ctx_(std::move(ctx)) {}

  RecvResult receive(const Context&) override {
    ++receives;
    ctx_.cancel();
    head_ = packetHead(packet_);
    return std::span(&head_, 1);
  }
  void close() override { closed = true; }

  int receives = 0;
  bool closed = false;

 private:
  std::span<const std::uint8_t> packet_;
  PacketHead head_;
  Context ctx_;
};

// Reads the dotted-decimal text back into an address.
std::optional<std::uint32_t> parseDotted(const std::string& text) {
  std::uint32_t address = 0;
  int octets = 0;
  std::size_t i = 0;
  while (octets < 4) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      value = value * 10 + (text[i++] - '0');
    std::size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0'))
      return std::nullopt;
    address = address << 8 | value;
    if (++octets < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> packet(data, size);

  auto address = udpDestination(packet);
  auto offered = packetDestination(packet);
  FUZZ_CHECK(offered.has_value() == (address && !excludedDestination(*address)));
  if (address) {
    std::string dotted = destinationText(*address);
    FUZZ_CHECK(dotted.size() <= 15);
    FUZZ_CHECK(parseDotted(dotted) == address);
    if (offered) FUZZ_CHECK(*offered == *address);
  }

  // The head a handle keeps of the packet is all the reader needs.
  const PacketHead head = packetHead(packet);
  FUZZ_CHECK(head.view().size() == std::min<std::size_t>(size, 20));
  FUZZ_CHECK(std::equal(head.view().begin(), head.view().end(), packet.begin()));
  FUZZ_CHECK(packetDestination(head.view()) == offered);

  Context ctx = Context::background().withCancel();
  OnePacket handle(packet, ctx);
  DestinationQueue queue(4);
  captureReader(ctx, handle, queue);
  FUZZ_CHECK(handle.receives == 1);
  FUZZ_CHECK(handle.closed);
  FUZZ_CHECK(queue.tryReceive() == offered);
  FUZZ_CHECK(!queue.tryReceive());
  return 0;
}
