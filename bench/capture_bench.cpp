// Capture: the receive loop's cost per packet, capture to queue end to end,
// and the real Linux capture of a burst inside a network namespace.
//
//   cmake --preset release && cmake --build --preset release -j2 --target capture_bench
//   build/release/bench/capture_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "allocations.hpp"
#include "capture/capture.hpp"
#include "capture/capture_linux.hpp"
#include "packets.hpp"
#include "support/netns.hpp"

namespace qv {
namespace {

using bench::packetTable;
using bench::TableHandle;

// (a) The receive loop alone: one reader over a batch that fits the queue,
// the queue emptied between batches outside the timing.
void BM_ReceiveLoop(benchmark::State& state) {
  auto table = packetTable(true);
  const std::size_t batch = kDestinationQueueCapacity;
  DestinationQueue queue(kDestinationQueueCapacity);
  std::uint64_t allocated = 0, packets = 0, offered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    while (queue.tryReceive()) {
    }
    auto ctx = Context::background().withCancel();
    TableHandle handle(table, batch, ctx);
    auto before = bench::allocations.load();
    state.ResumeTiming();
    captureReader(ctx, handle, queue);
    allocated += bench::allocations.load() - before;
    packets += batch;
    offered += queue.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.counters["allocs_per_packet"] = static_cast<double>(allocated) / packets;
  state.counters["passed_share"] = static_cast<double>(offered) / packets;
}
BENCHMARK(BM_ReceiveLoop)->Unit(benchmark::kMicrosecond);

// The consumer side as the service loop has it: woken through a Waker, it
// takes whatever is queued.
struct Consumer {
  std::shared_ptr<Waker> waker;
  DestinationQueue& queue;
  std::atomic<bool>& producerDone;
  std::uint64_t taken = 0;
  std::size_t checksum = 0;

  void run() {
    for (;;) {
      while (auto d = queue.tryReceive()) {
        ++taken;
        checksum += *d;
      }
      waker->wait(std::stop_token{}, std::chrono::steady_clock::now() + std::chrono::hours(1),
                  [&] { return queue.ready() || producerDone.load(); });
      if (producerDone.load() && !queue.ready()) break;
    }
  }
};

// (b) Capture to queue end to end: a reader thread offering into the
// 8192-slot queue while a consumer takes destinations. The argument is the
// rate at which packets arrive (packets per second; 0: as fast as the reader
// can take them).
void BM_CaptureToQueue(benchmark::State& state) {
  auto table = packetTable(false);
  const std::size_t burst = 1'000'000;
  const double rate = static_cast<double>(state.range(0));
  std::uint64_t taken = 0, dropped = 0;
  for (auto _ : state) {
    auto waker = std::make_shared<Waker>();
    DestinationQueue queue(kDestinationQueueCapacity, waker);
    std::atomic<bool> done{false};
    Consumer consumer{waker, queue, done};
    auto ctx = Context::background().withCancel();
    TableHandle handle(table, burst, ctx, rate);
    std::thread reader([&] {
      captureReader(ctx, handle, queue);
      done = true;
      waker->notify();
    });
    std::thread taker([&] { consumer.run(); });
    reader.join();
    taker.join();
    benchmark::DoNotOptimize(consumer.checksum);
    taken += consumer.taken;
    dropped += burst - consumer.taken;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(taken));
  state.counters["destinations_per_s"] =
      benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["drop_share"] = static_cast<double>(dropped) / (taken + dropped);
}
BENCHMARK(BM_CaptureToQueue)
    ->Arg(0)
    ->Arg(1'000'000)
    ->Arg(2'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// Counts what the real handle hands to its reader.
class CountingHandle : public CaptureHandle {
 public:
  explicit CountingHandle(CaptureHandle& inner) : inner_(inner) {}
  RecvResult receive(const Context& ctx) override {
    auto r = inner_.receive(ctx);
    if (r) received.fetch_add(r->size(), std::memory_order_relaxed);
    return r;
  }
  void close() override { inner_.close(); }
  std::atomic<std::uint64_t> received{0};

 private:
  CaptureHandle& inner_;
};

// (c) The real libpcap capture of a burst of UDP datagrams, inside a pair of
// network namespaces that the benchmark makes (root only).
void BM_LinuxCaptureBurst(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root for network namespaces and capture");
    return;
  }
  test::NamespacePair ns("qvbench");
  if (!ns.error().empty() ||
      !ns.inNear({"ping", "-n", "-c", "1", "-W", "5", test::NamespacePair::kFarAddress})) {
    state.SkipWithError(("network namespaces: " + ns.error()).c_str());
    return;
  }
  const std::size_t burst = 200'000;
  std::uint64_t sent = 0, captured = 0, taken = 0;
  PcapCounters pcap{};
  std::string failure;
  for (auto _ : state) {
    std::thread inside([&] {
      if (auto st = ns.enterNear(); !st) {
        failure = st.error().text;
        return;
      }
      auto opened = openCaptureHandle(linuxCapture::handles[0]);
      if (!opened) {
        failure = opened.error().text;
        return;
      }
      CountingHandle handle(**opened);
      auto waker = std::make_shared<Waker>();
      DestinationQueue queue(kDestinationQueueCapacity, waker);
      std::atomic<bool> done{false};
      Consumer consumer{waker, queue, done};
      auto ctx = Context::background().withCancel();
      std::thread reader([&] {
        captureReader(ctx, handle, queue);
        done = true;
        waker->notify();
      });
      std::thread taker([&] { consumer.run(); });

      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(40000);
      inet_pton(AF_INET, test::NamespacePair::kFarAddress, &to.sin_addr);
      const char payload[32] = "qv";
      for (std::size_t i = 0; i < burst; ++i)
        if (sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(sizeof payload))
          ++sent;
      close(fd);

      // Until every datagram has been read, or nothing more came for a
      // second (bounded at 30 s).
      auto last = handle.received.load();
      auto quietSince = SteadyClock::now(), start = quietSince;
      while (last < sent && SteadyClock::now() - quietSince < std::chrono::seconds(1) &&
             SteadyClock::now() - start < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (auto now = handle.received.load(); now != last) {
          last = now;
          quietSince = SteadyClock::now();
        }
      }
      if (auto c = pcapCounters(**opened)) pcap = *c;
      ctx.cancel();
      reader.join();
      taker.join();
      captured += handle.received.load();
      taken += consumer.taken;
    });
    inside.join();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["captured"] = static_cast<double>(captured);
  state.counters["destinations"] = static_cast<double>(taken);
  state.counters["pcap_received"] = pcap.received;
  state.counters["pcap_dropped"] = pcap.dropped;
  state.counters["pcap_if_dropped"] = pcap.interfaceDropped;
}
BENCHMARK(BM_LinuxCaptureBurst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
