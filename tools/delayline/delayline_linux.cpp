// delayline: bridges pairs of interfaces frame by frame and holds every frame
// for a fixed time, so that two paths between network namespaces differ in
// round-trip time without netem (not every kernel here has it).
//
//   delayline LIFETIME_S IF_A IF_B DELAY_MS [IF_A IF_B DELAY_MS]...
//
// Run inside the namespace that holds the interfaces. Prints "ready" once every
// socket is bound, and ends after LIFETIME_S seconds or on SIGINT/SIGTERM.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxQueued = 4096;  // a flood drops frames instead of growing without end

volatile sig_atomic_t stopping = 0;
void onSignal(int) {
  stopping = 1;
}

struct Frame {
  Clock::time_point due;
  std::size_t seq;
  int target;
  std::string data;
  bool operator>(const Frame& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

int openSide(const char* name) {
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  // veth leaves UDP checksums to the "hardware": the virtio-net header before
  // each frame carries "checksum still to do" across, or the frame arrives
  // with a bad checksum and is dropped.
  int on = 1;
  if (::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0) return -1;
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(::if_nametoindex(name));
  if (at.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
    return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 2) % 3 != 0) {
    std::fprintf(stderr,
                 "usage: delayline LIFETIME_S IF_A IF_B DELAY_MS [IF_A IF_B DELAY_MS]...\n");
    return 2;
  }
  const auto end = Clock::now() + std::chrono::seconds(std::atol(argv[1]));
  std::vector<pollfd> fds;
  std::vector<int> peerOf;                         // by index in fds
  std::vector<std::chrono::microseconds> delayOf;  // by index in fds
  for (int i = 2; i + 2 < argc; i += 3) {
    int a = openSide(argv[i]), b = openSide(argv[i + 1]);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "delayline: %s/%s: %s\n", argv[i], argv[i + 1], std::strerror(errno));
      return 1;
    }
    auto delay = std::chrono::microseconds(std::atol(argv[i + 2]) * 1000);
    fds.push_back({a, POLLIN, 0});
    fds.push_back({b, POLLIN, 0});
    peerOf.insert(peerOf.end(), {b, a});
    delayOf.insert(delayOf.end(), {delay, delay});
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);

  std::priority_queue<Frame, std::vector<Frame>, std::greater<>> queue;
  std::size_t seq = 0, forwarded = 0, dropped = 0;
  std::vector<char> buf(65536 + 16);
  while (!stopping && Clock::now() < end) {
    auto now = Clock::now();
    auto until = queue.empty() ? end : std::min(end, queue.top().due);
    int waitMs = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, Clock::duration::zero()))
            .count());
    if (::poll(fds.data(), fds.size(), waitMs) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (int n = 0; n < 256; ++n) {
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t got = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
        if (got < 0) break;
        if (from.sll_pkttype == PACKET_OUTGOING) continue;  // what we sent ourselves
        if (queue.size() >= kMaxQueued) {
          ++dropped;
          continue;
        }
        queue.push({Clock::now() + delayOf[i], seq++, peerOf[i],
                    std::string(buf.data(), static_cast<std::size_t>(got))});
      }
    }
    for (now = Clock::now(); !queue.empty() && queue.top().due <= now; queue.pop()) {
      const Frame& f = queue.top();
      if (::send(f.target, f.data.data(), f.data.size(), 0) < 0)
        ++dropped;
      else
        ++forwarded;
    }
  }
  std::printf("forwarded %zu frames, dropped %zu\n", forwarded, dropped);
  return 0;
}
