// The WinDivert binding against the test double beside this program
// (WinDivert.dll, fed through named pipes).
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "capture/capture.hpp"
#include "capture/destination.hpp"
#include "fake_capture.hpp"
#include "platform/wide_windows.hpp"
#include "support/eventually.hpp"
#include "support/ipv4.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using test::ip;
using test::udpPacket;

// The test's end of the pipe that stands for one capture handle.
class PacketPipe {
 public:
  // Creates a single-instance, message-mode duplex pipe with 64 KiB buffers each way. Having one
  // instance means only one client, the capture's open for that layer, can connect, and
  // neverOpened relies on that.
  explicit PacketPipe(const std::string& name)
      : name_(name),
        h_(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                            1, 1 << 16, 1 << 16, 0, nullptr)) {}
  ~PacketPipe() { CloseHandle(h_); }

  // What the open was called with; the capture has connected by then.
  std::string opened() {
    // Blocks until the capture connects, and the result is ignored, so a client that connected
    // earlier still counts. The first message read is the open's description, so this must run
    // before any send.
    ConnectNamedPipe(h_, nullptr);
    char buf[512];
    DWORD n = 0;
    // A failed read gives an empty string, so the test's string comparison reports the problem.
    return ReadFile(h_, buf, sizeof buf, &n, nullptr) ? std::string(buf, n) : std::string();
  }

  bool send(const test::Packet& p) {
    DWORD n = 0;
    // In message mode each WriteFile is one message, so the reader gets one packet per send.
    return WriteFile(h_, p.data(), static_cast<DWORD>(p.size()), &n, nullptr) != 0;
  }

  // Whether no capture ever connected: the one instance is still free.
  bool neverOpened() {
    // A client open succeeds only while the pipe's sole instance is unconnected. Once a capture
    // holds it, the open fails and this returns false.
    HANDLE probe = CreateFileA(name_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return false;
    CloseHandle(probe);
    return true;
  }

  bool closedByCapture() {
    DWORD available = 0;
    // Once the capture closes its end, PeekNamedPipe fails with ERROR_BROKEN_PIPE. A live client
    // or any other error counts as not closed.
    return !PeekNamedPipe(h_, nullptr, 0, nullptr, &available, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
  }

 private:
  std::string name_;
  HANDLE h_;
};

std::string pipeName() {
  // The process id and the test name keep pipes from parallel runs and from separate tests apart.
  // The fixture appends "-<layer>".
  return "\\\\.\\pipe\\qv-windivert-" + std::to_string(GetCurrentProcessId()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Collects up to n distinct destination texts. A receive that yields nothing, such as at the
// 30-second timeout, ends the loop early, so a short set shows up as a failed comparison.
// Duplicates collapse in the set.
std::set<std::string> take(DestinationQueue& queue, std::size_t n) {
  std::set<std::string> out;
  auto ctx = Context::background().withTimeout(std::chrono::seconds(30));
  while (out.size() < n)
    if (auto d = queue.receive(ctx)) out.insert(destinationText(*d)); else break;
  return out;
}

// The stand-in pointed at this test's pipes; the readers end with the test.
class WinDivertCapture : public ::testing::Test {
 protected:
  // Cancelling here ends any reader a test left running.
  ~WinDivertCapture() override { ctx.cancel(); }
  std::string pipe(int layer) const { return name + "-" + std::to_string(layer); }
  // The test double refuses the open of the layer named in QV_WINDIVERT_FAIL. That refusal is
  // expected to surface as accessDenied.
  void failOpenOf(int layer) { fail.emplace("QV_WINDIVERT_FAIL", std::to_string(layer)); }

  std::string name = pipeName();
  // Points the test double at this test's pipe names; the fixture appends the layer to each.
  test::ScopedEnv pipeVariable{"QV_WINDIVERT_PIPE", name};
  std::optional<test::ScopedEnv> fail;
  std::shared_ptr<DestinationQueue> queue = std::make_shared<DestinationQueue>(kDestinationQueueCapacity);
  Context ctx = Context::background().withCancel();
  const std::string accessDenied = "WinDivertOpen: " + platform::systemErrorText(ERROR_ACCESS_DENIED);
};

TEST_F(WinDivertCapture, BothHandlesOpenInOrderAndFeedTheQueue) {
  PacketPipe own(pipe(0)), forwarded(pipe(1));
  // Start returns once both handles are open. Layer 0 sees only outbound traffic and layer 1 every
  // IPv4 UDP packet; both exclude the two listed destination ports.
  ASSERT_TRUE(startDestinationMonitor(ctx, queue));
  EXPECT_EQ(own.opened(),
            "layer=0 priority=0 flags=5 filter=outbound and ip and udp and udp.DstPort != 51820 and "
            "udp.DstPort != 51841");
  EXPECT_EQ(forwarded.opened(),
            "layer=1 priority=0 flags=5 filter=ip and udp and udp.DstPort != 51820 and udp.DstPort != 51841");

  ASSERT_TRUE(own.send(udpPacket(ip(10, 1, 2, 3))));
  ASSERT_TRUE(own.send(udpPacket(ip(198, 51, 100, 20))));
  // At 19 bytes the packet is shorter than a 20-byte IPv4 header, so it yields nothing.
  ASSERT_TRUE(forwarded.send(udpPacket(ip(203, 0, 113, 7), 19)));  // too short
  ASSERT_TRUE(forwarded.send(udpPacket(ip(203, 0, 113, 7))));
  EXPECT_EQ(take(*queue, 2), (std::set<std::string>{"198.51.100.20", "203.0.113.7"}));
  // Nothing else is queued: the 10.x address and the short packet added no entry.
  EXPECT_EQ(queue->size(), 0u);

  // At the end each reader still handles the packet that ends its wait,
  // then closes its handle.
  ctx.cancel();
  // Each reader is blocked in a receive. These packets end the waits so the reader can see the
  // cancellation.
  ASSERT_TRUE(own.send(udpPacket(ip(192, 0, 2, 1))));
  ASSERT_TRUE(forwarded.send(udpPacket(ip(192, 0, 2, 2))));
  EXPECT_TRUE(test::eventually([&] { return own.closedByCapture() && forwarded.closedByCapture(); }));
}

// When the layer 0 open is refused, start fails with that error and never tries layer 1.
TEST_F(WinDivertCapture, AFailedFirstOpenStopsTheStart) {
  failOpenOf(0);
  PacketPipe forwarded(pipe(1));
  Status st = startDestinationMonitor(ctx, queue);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, accessDenied);
  EXPECT_TRUE(forwarded.neverOpened());
}

// When layer 1 is refused after layer 0 opened, start reports the error. The first reader still
// feeds the queue until the context is cancelled.
TEST_F(WinDivertCapture, AFailedSecondOpenLeavesTheFirstReaderRunning) {
  failOpenOf(1);
  PacketPipe own(pipe(0));
  Status st = startDestinationMonitor(ctx, queue);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, accessDenied);
  // Accepts the connection and consumes the open message before any packet is written.
  own.opened();
  ASSERT_TRUE(own.send(udpPacket(ip(198, 51, 100, 20))));
  EXPECT_EQ(take(*queue, 1), (std::set<std::string>{"198.51.100.20"}));

  ctx.cancel();
  ASSERT_TRUE(own.send(udpPacket(ip(192, 0, 2, 1))));
  EXPECT_TRUE(test::eventually([&] { return own.closedByCapture(); }));
}

}  // namespace
}  // namespace qv
