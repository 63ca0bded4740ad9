// Outbound UDP at a fixed rate for a bounded time, as a player's PC sends it:
// to a few busy game servers, to ever new hosts (QUIC, voice, peer-to-peer),
// or both at once.
//
//   udp_sender RATE SECONDS STREAM [STREAM]
//
// A STREAM is FIRST,RANGE,COUNT,STEP_MS: COUNT destinations at a time, taken
// in turn, from the RANGE addresses that start at FIRST; every STEP_MS
// milliseconds the next COUNT take their place (0: the same COUNT all along).
// The streams share the packets equally. Prints "sent failed" at the end.
// Run it inside a network namespace whose routes keep the ranges there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Stream {
  std::uint32_t first = 0, range = 0, count = 0, stepMs = 0;
  std::uint64_t sent = 0;

  std::uint32_t next(long elapsedMs) {
    std::uint64_t generation = stepMs == 0 ? 0 : static_cast<std::uint64_t>(elapsedMs) / stepMs;
    std::uint64_t offset = generation * count + sent++ % count;
    return first + static_cast<std::uint32_t>(offset % range);
  }
};

bool parse(const char* text, Stream& s) {
  char address[32];
  unsigned range, count, step;
  in_addr first{};
  if (std::sscanf(text, "%31[0-9.],%u,%u,%u", address, &range, &count, &step) != 4) return false;
  if (inet_pton(AF_INET, address, &first) != 1 || range == 0 || count == 0 || count > range) return false;
  s = Stream{ntohl(first.s_addr), range, count, step};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Stream> streams;
  const long rate = argc > 2 ? std::atol(argv[1]) : 0, seconds = argc > 2 ? std::atol(argv[2]) : 0;
  for (int i = 3; i < argc; ++i)
    if (Stream s; parse(argv[i], s)) streams.push_back(s);
  if (rate <= 0 || seconds <= 0 || streams.empty() || static_cast<int>(streams.size()) != argc - 3) {
    std::fprintf(stderr, "usage: %s RATE SECONDS FIRST,RANGE,COUNT,STEP_MS [...]\n", argv[0]);
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  const char payload[64] = {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(27015);

  // One slot a millisecond, each with its share of the packets.
  long sent = 0, failed = 0;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long slot = 0; slot < seconds * 1000; ++slot) {
    long due = rate * (slot + 1) / 1000 - rate * slot / 1000;
    for (long i = 0; i < due; ++i) {
      Stream& s = streams[static_cast<std::size_t>(sent + failed) % streams.size()];
      to.sin_addr.s_addr = htonl(s.next(slot));
      if (sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        ++failed;
      else
        ++sent;
    }
    next.tv_nsec += 1'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  std::printf("%ld %ld\n", sent, failed);
  close(fd);
  return 0;
}
