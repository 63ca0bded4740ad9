#include "capture/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <string>
#include <vector>

#include "capture/destination.hpp"
#include "core/sleep.hpp"
#include "fake_capture.hpp"
#include "support/ipv4.hpp"

namespace qv {
namespace {

using test::FakeCapture;
using test::FakeHandle;
using test::ip;
using test::Packet;
using test::udpPacket;

std::vector<std::string> drain(DestinationQueue& q) {
  std::vector<std::string> out;
  while (auto d = q.tryReceive()) out.push_back(destinationText(*d));
  return out;
}

// Runs one reader over `packets` (nothing = a failed receive) until they are
// used up, which ends its context.
void runReader(const std::vector<std::optional<Packet>>& packets, DestinationQueue& queue) {
  auto ctx = Context::background().withCancel();
  auto fake = std::make_shared<FakeCapture>();
  for (const auto& p : packets) fake->push(p);
  fake->whenEmpty = [ctx] { ctx.cancel(); };
  FakeHandle handle(fake);
  captureReader(ctx, handle, queue);
  EXPECT_TRUE(fake->closed);
}

std::vector<std::string> readAll(const std::vector<std::optional<Packet>>& packets) {
  DestinationQueue queue(kDestinationQueueCapacity);
  runReader(packets, queue);
  return drain(queue);
}

TEST(CaptureReader, PacketTests) {
  using Texts = std::vector<std::string>;
  struct Case {
    const char* name;
    Packet packet;
    Texts want;
  } cases[] = {
      {"20 bytes", udpPacket(ip(198, 51, 100, 20), 20), {"198.51.100.20"}},
      {"19 bytes", udpPacket(ip(198, 51, 100, 20), 19), {}},
      {"empty", {}, {}},
      {"full-size", udpPacket(ip(203, 0, 113, 7), 65535), {"203.0.113.7"}},
      {"version 6", udpPacket(ip(198, 51, 100, 20), 28, 0x60), {}},
      {"header length ignored", udpPacket(ip(198, 51, 100, 20), 28, 0x4F), {"198.51.100.20"}},
      {"TCP", udpPacket(ip(198, 51, 100, 20), 28, 0x45, 6), {}},
      {"ICMP", udpPacket(ip(198, 51, 100, 20), 28, 0x45, 1), {}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(readAll({c.packet}), c.want) << c.name;
  }
}

TEST(CaptureReader, ExcludedAndPassingDestinations) {
  const char* excluded[] = {"10.1.2.3",    "172.16.0.1",      "172.31.255.255", "192.168.1.10",
                            "127.0.0.1",   "169.254.10.20",   "224.0.0.251",    "239.255.255.250",
                            "0.0.0.0",     "255.255.255.255", "10.255.255.255", "127.255.255.255",
                            "192.168.0.0", "169.254.255.255", "224.0.0.0"};
  const char* passing[] = {"172.32.0.1",  "100.64.0.1",      "198.51.100.20",   "0.1.2.3",
                           "240.0.0.1",   "172.15.255.255",  "192.167.255.255", "192.169.0.0",
                           "169.253.0.1", "223.255.255.255", "11.0.0.0",        "9.255.255.255",
                           "126.0.0.1",   "128.0.0.1",       "255.255.255.254", "0.0.0.1",
                           "1.0.0.0",     "8.8.8.8",         "100.20.3.99"};
  for (std::string text : excluded) {
    EXPECT_EQ(readAll({udpPacket(test::ipv4(text))}), std::vector<std::string>{}) << text;
  }
  for (std::string text : passing) {
    EXPECT_EQ(readAll({udpPacket(test::ipv4(text))}), std::vector<std::string>{text}) << text;
  }
}

TEST(CaptureReader, FailedReceivesAreSkipped) {
  std::vector<std::chrono::milliseconds> pauses;
  ScopedSleeper record{[&](std::chrono::milliseconds d) { pauses.push_back(d); }};
  auto got = readAll({std::nullopt, udpPacket(ip(198, 51, 100, 20)), std::nullopt, std::nullopt,
                      udpPacket(ip(203, 0, 113, 9))});
  EXPECT_EQ(got, (std::vector<std::string>{"198.51.100.20", "203.0.113.9"}));
  EXPECT_TRUE(pauses.empty());  // a failure now and then costs no time
}

// A device that went away fails every receive: the reader paces itself
// instead of spinning, and still leaves when its context ends.
TEST(CaptureReader, ReceivesThatKeepFailingArePaced) {
  std::vector<std::chrono::milliseconds> pauses;
  ScopedSleeper record{[&](std::chrono::milliseconds d) { pauses.push_back(d); }};
  std::vector<std::optional<Packet>> failures(1000, std::nullopt);
  failures[500] = udpPacket(ip(198, 51, 100, 20));  // one success starts the count again
  EXPECT_EQ(readAll(failures), std::vector<std::string>{"198.51.100.20"});
  // Paced from the eighth failure in a row on: 500 - 7 before the packet, 499 - 7 after.
  EXPECT_EQ(pauses.size(), 493u + 492u);
  for (auto d : pauses) ASSERT_GE(d, std::chrono::milliseconds(50));
}

TEST(CaptureReader, FullQueueDropsUntilOneIsTaken) {
  DestinationQueue queue(kDestinationQueueCapacity);
  std::vector<std::optional<Packet>> packets;
  for (std::uint32_t i = 0; i < kDestinationQueueCapacity + 5; ++i)
    packets.push_back(udpPacket(ip(100, 0, 0, 0) + i));
  runReader(packets, queue);
  ASSERT_EQ(queue.size(), kDestinationQueueCapacity);
  EXPECT_EQ(destinationText(*queue.tryReceive()), "100.0.0.0");

  // Room for one: the next destination gets in, the one after is dropped.
  runReader({udpPacket(ip(203, 0, 113, 1)), udpPacket(ip(203, 0, 113, 2))}, queue);
  auto all = drain(queue);
  ASSERT_EQ(all.size(), kDestinationQueueCapacity);
  EXPECT_EQ(all[all.size() - 2], "100.0.31.255");
  EXPECT_EQ(all.back(), "203.0.113.1");
}

// Packets that wait one after another are offered together, and none is
// held back while the reader waits for the next packet.
TEST(CaptureReader, WaitingPacketsAreOfferedTogetherBeforeTheReaderWaits) {
  auto ctx = Context::background().withCancel();
  auto fake = std::make_shared<FakeCapture>();
  fake->tellsReady = true;
  for (std::uint32_t last = 1; last <= 3; ++last) fake->push(udpPacket(ip(198, 51, 100, last)));
  DestinationQueue queue(kDestinationQueueCapacity);
  FakeHandle handle(fake);
  std::thread reader([&] { captureReader(ctx, handle, queue); });

  // The fourth receive waits for a packet: all three are in the queue by then.
  ASSERT_TRUE(fake->waitUntil([&] { return fake->receives == 4; }));
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"198.51.100.1", "198.51.100.2", "198.51.100.3"}));
  ctx.cancel();
  fake->push(udpPacket(ip(198, 51, 100, 4)));  // ends the wait; taken before the reader leaves
  reader.join();
  EXPECT_EQ(drain(queue), std::vector<std::string>{"198.51.100.4"});
  EXPECT_TRUE(fake->closed);
}

// Batches offered while the handle has more ready leave the loop asleep; it
// must still be woken once the handle runs dry, even when the last packets
// before that add nothing to the queue.
TEST(CaptureReader, LoopIsWokenOnceTheHandleRunsDry) {
  auto ctx = Context::background().withCancel();
  auto fake = std::make_shared<FakeCapture>();
  fake->tellsReady = true;
  for (std::uint32_t i = 0; i < kOfferBatch; ++i) fake->push(udpPacket(ip(198, 51, 100, 0) + i));
  for (int i = 0; i < 3; ++i) fake->push(udpPacket(ip(10, 0, 0, 1)));  // private: never offered
  auto waker = std::make_shared<Waker>();
  DestinationQueue queue(kDestinationQueueCapacity, waker);

  std::atomic<bool> woken = false;
  std::thread loop([&] {
    const auto giveUp = SteadyClock::now() + std::chrono::seconds(30);
    waker->wait(ctx.token(), giveUp, [&] { return queue.ready(); });
    woken = SteadyClock::now() < giveUp;  // not merely found at the end of the wait
  });
  while (waker->waiting.load() == 0) std::this_thread::yield();  // asleep before anything arrives
  FakeHandle handle(fake);
  std::thread reader([&] { captureReader(ctx, handle, queue); });
  loop.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(queue.size(), kOfferBatch);
  ctx.cancel();
  fake->push(std::nullopt);  // ends the reader's wait for a packet
  reader.join();
}

TEST(CaptureReader, EndedContextClosesWithoutReceiving) {
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto fake = std::make_shared<FakeCapture>();
  FakeHandle handle(fake);
  DestinationQueue queue(kDestinationQueueCapacity);
  captureReader(ctx, handle, queue);
  EXPECT_EQ(fake->receives, 0);
  EXPECT_TRUE(fake->closed);
}

// Readers started by the monitor run on their own threads; each test lets
// them finish before it ends.
class Monitor : public ::testing::Test {
 protected:
  // Hands out fake handles in order, failing where `failures` says so.
  CaptureOpener opener(std::vector<std::optional<Error>> failures) {
    return [this, failures](const CaptureSpec& source) -> Result<std::unique_ptr<CaptureHandle>> {
      std::size_t n = opened.size();
      opened.push_back(source.layer);
      if (n < failures.size() && failures[n]) return *failures[n];
      fakes.push_back(std::make_shared<FakeCapture>());
      return std::unique_ptr<CaptureHandle>(std::make_unique<FakeHandle>(fakes.back()));
    };
  }
  void TearDown() override { finishReaders(); }
  void finishReaders() {
    ctx.cancel();
    for (auto& f : fakes) {
      f->push(std::nullopt);
      EXPECT_TRUE(f->waitUntil([&] { return f->closed; }));
    }
  }
  std::string next() {
    auto d = queue->receive(Context::background().withTimeout(std::chrono::seconds(10)));
    return d ? destinationText(*d) : "<none>";
  }

  Context ctx = Context::background().withCancel();
  std::shared_ptr<DestinationQueue> queue =
      std::make_shared<DestinationQueue>(kDestinationQueueCapacity);
  std::vector<int> opened;
  std::vector<std::shared_ptr<FakeCapture>> fakes;
};

TEST_F(Monitor, OpensEveryHandleInOrderEachWithItsReader) {
  ASSERT_TRUE(startDestinationMonitor(ctx, queue, windowsCapture::handles, opener({})));
  EXPECT_EQ(opened, (std::vector<int>{0, 1}));
  ASSERT_EQ(fakes.size(), 2u);
  fakes[1]->push(udpPacket(ip(198, 51, 100, 21)));
  EXPECT_EQ(next(), "198.51.100.21");
  fakes[0]->push(udpPacket(ip(198, 51, 100, 20)));
  EXPECT_EQ(next(), "198.51.100.20");
}

// A failed open ends the start with its error: no handle after it is tried,
// and the readers of the handles before it keep capturing.
TEST_F(Monitor, FailedOpenStopsTheStart) {
  struct Case {
    std::vector<std::optional<Error>> failures;
    std::string error;
    std::vector<int> opened;
    std::size_t readers;
  } cases[] = {
      {{Error{"WinDivertOpen: first"}}, "WinDivertOpen: first", {0}, 0},
      {{std::nullopt, Error{"WinDivertOpen: second"}}, "WinDivertOpen: second", {0, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ctx = Context::background().withCancel();
    opened.clear();
    fakes.clear();
    auto st = startDestinationMonitor(ctx, queue, windowsCapture::handles, opener(c.failures));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.error);
    EXPECT_EQ(opened, c.opened);
    ASSERT_EQ(fakes.size(), c.readers);
    for (auto& f : fakes) {
      f->push(udpPacket(ip(198, 51, 100, 20)));
      EXPECT_EQ(next(), "198.51.100.20");
    }
    finishReaders();
  }
}

TEST_F(Monitor, ReaderHandlesThePacketThatEndsItsWaitThenCloses) {
  ASSERT_TRUE(openCapture(ctx, queue, windowsCapture::handles[0], opener({})));
  auto& fake = fakes.at(0);
  fake->push(udpPacket(ip(198, 51, 100, 20)));
  EXPECT_EQ(next(), "198.51.100.20");
  ASSERT_TRUE(fake->waitUntil([&] { return fake->receives == 2; }));  // waiting again

  // Still inside its receive: the end of the context is seen only after it.
  ctx.cancel();
  EXPECT_FALSE(fake->waitUntil([&] { return fake->closed; }, std::chrono::milliseconds(0)));
  fake->push(udpPacket(ip(198, 51, 100, 30)));
  EXPECT_EQ(next(), "198.51.100.30");
  ASSERT_TRUE(fake->waitUntil([&] { return fake->closed; }));
  fake->push(udpPacket(ip(198, 51, 100, 40)));
  EXPECT_TRUE(fake->waitUntil([&] { return fake->receives == 2; }, std::chrono::milliseconds(0)));
  EXPECT_EQ(queue->size(), 0u);
}

TEST(Destination, TextHasNoLeadingZerosAndFitsTheSmallStringBuffer) {
  EXPECT_EQ(destinationText(ip(0, 0, 0, 0)), "0.0.0.0");
  EXPECT_EQ(destinationText(ip(10, 0, 100, 9)), "10.0.100.9");
  auto longest = destinationText(ip(255, 255, 255, 255));
  EXPECT_EQ(longest, "255.255.255.255");
  EXPECT_LE(longest.size(), std::string().capacity());
}

}  // namespace
}  // namespace qv
