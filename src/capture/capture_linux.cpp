// Capture on Linux with libpcap: device "any", outbound only, which covers
// this machine's own and its forwarded traffic with one handle. The handle is
// non-blocking and waits in poll() on its descriptor and on an eventfd that
// the end of the reader's context signals: a blocking libpcap read would not
// return while no packet arrives.
#include "capture/capture_linux.hpp"

#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stop_token>
#include <vector>

namespace qv {

namespace {

constexpr const char* kDevice = "any";
// libpcap hands packets over in blocks; a block is passed on when it is full
// or this long after its first packet. Without it (libpcap's default of 0)
// a block that never fills was observed never to be handed over.
constexpr int kBufferTimeoutMs = 100;
// What the reader looks at: the largest link header of the "any" device
// (SLL2, 20 bytes), then the IPv4 header's version, protocol and destination
// (its first 20 bytes) and the UDP header. Copying more costs the capture for nothing.
constexpr int kSnapLength = 20 + 28;

Error pcapError(const std::string& message) {
  return Error{"pcap: " + message};
}

// Where the IP header starts in a frame of the "any" device's link types.
std::optional<std::size_t> linkHeaderLength(int linkType) {
  switch (linkType) {
    case DLT_LINUX_SLL:
      return 16;
    case DLT_LINUX_SLL2:
      return 20;
    default:
      return std::nullopt;
  }
}

// The failure of pcap_activate in the words pcap_open_live uses for it.
std::string activateMessage(pcap_t* p, int status) {
  std::string detail = pcap_geterr(p);
  std::string text = std::string(kDevice) + ": ";
  switch (status) {
    case PCAP_ERROR:
      return text + detail;
    case PCAP_ERROR_NO_SUCH_DEVICE:
    case PCAP_ERROR_PERM_DENIED:
    case PCAP_ERROR_PROMISC_PERM_DENIED:
      return text + pcap_statustostr(status) + " (" + detail + ")";
    default:
      return text + pcap_statustostr(status);
  }
}

int pollTimeout(const Context& ctx) {
  auto deadline = ctx.deadline();
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

class PcapHandle : public CaptureHandle {
 public:
  PcapHandle(pcap_t* pcap, std::size_t linkHeader, int wake)
      : pcap_(pcap), linkHeader_(linkHeader), fd_(pcap_get_selectable_fd(pcap)), wake_(wake) {
    held_.reserve(kOfferBatch);
  }
  ~PcapHandle() override { close(); }

  RecvResult receive(const Context& ctx) override {
    for (;;) {
      // After a take that found nothing, the descriptor says when to look again.
      if (taken_ == held_.size() && !empty_ && take() < 0) return std::nullopt;
      if (taken_ < held_.size()) {
        auto packets = std::span<const PacketHead>(held_).subspan(taken_);
        taken_ = held_.size();
        return packets;
      }
      if (ctx.done()) return std::nullopt;
      // Nothing waiting: sleep until the descriptor is readable or the
      // context ends (the callback runs at once if it already has).
      std::stop_callback wakeOnEnd(ctx.token(), [this] { signalWake(); });
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, pollTimeout(ctx)) < 0 && errno != EINTR) return std::nullopt;
      empty_ = false;
    }
  }

  bool ready() override { return taken_ < held_.size() || (pcap_ && !empty_ && take() > 0); }

  void close() override {
    if (pcap_) pcap_close(pcap_);
    if (wake_ >= 0) ::close(wake_);
    pcap_ = nullptr;
    wake_ = -1;
  }

  std::optional<PcapCounters> counters() {
    pcap_stat st{};
    if (!pcap_ || pcap_stats(pcap_, &st) != 0) return std::nullopt;
    return PcapCounters{st.ps_recv, st.ps_drop, st.ps_ifdrop};
  }

 private:
  // Takes what libpcap has without waiting, up to a batch, in one call: a
  // call per packet would pay libpcap's block handling each time. Returns how
  // many packets, or libpcap's error.
  int take() {
    held_.clear();
    taken_ = 0;
    int r = pcap_dispatch(pcap_, static_cast<int>(kOfferBatch), &PcapHandle::keep,
                          reinterpret_cast<u_char*>(this));
    // Fewer than a batch: libpcap found no further block ready. Taking again
    // before the descriptor says so would only cost libpcap's own poll.
    empty_ = r < static_cast<int>(kOfferBatch);
    return r;
  }

  static void keep(u_char* self, const pcap_pkthdr* header, const u_char* data) {
    auto& handle = *reinterpret_cast<PcapHandle*>(self);
    PacketHead& packet = handle.held_.emplace_back();
    std::size_t linkHeader = handle.linkHeader_;
    std::size_t n = header->caplen < linkHeader
                        ? 0
                        : std::min<std::size_t>(header->caplen - linkHeader, packet.bytes.size());
    packet.length = static_cast<std::uint8_t>(n);
    std::memcpy(packet.bytes.data(), data + linkHeader, n);
  }

  void signalWake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  pcap_t* pcap_;
  std::vector<PacketHead> held_;  // taken from libpcap, handed out from taken_ on
  std::size_t taken_ = 0;
  bool empty_ = false;  // the last take left libpcap's ring without a ready block
  std::size_t linkHeader_;
  int fd_;
  int wake_;
};

// Closes a half-set-up pcap_t on every early way out.
struct PcapGuard {
  pcap_t* p;
  ~PcapGuard() {
    if (p) pcap_close(p);
  }
};

}  // namespace

std::span<const CaptureSpec> platformCaptureHandles() { return linuxCapture::handles; }

Result<std::unique_ptr<CaptureHandle>> openCaptureHandle(const CaptureSpec& source) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  PcapGuard guard{pcap_create(kDevice, errbuf)};
  pcap_t* p = guard.p;
  if (!p) return pcapError(errbuf);

  pcap_set_timeout(p, kBufferTimeoutMs);
  pcap_set_snaplen(p, kSnapLength);
  if (int rc = pcap_activate(p); rc < 0) return pcapError(activateMessage(p, rc));
  if (pcap_setdirection(p, PCAP_D_OUT) != 0) return pcapError(pcap_geterr(p));

  auto linkHeader = linkHeaderLength(pcap_datalink(p));
  if (!linkHeader) {
    const char* name = pcap_datalink_val_to_name(pcap_datalink(p));
    return pcapError(std::string("unsupported link type ") + (name ? name : "?"));
  }

  bpf_program program{};
  std::string filter(source.filter);
  if (pcap_compile(p, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0)
    return pcapError(pcap_geterr(p));
  int rc = pcap_setfilter(p, &program);
  pcap_freecode(&program);
  if (rc != 0) return pcapError(pcap_geterr(p));

  if (pcap_setnonblock(p, 1, errbuf) != 0) return pcapError(errbuf);

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Error{std::string("eventfd: ") + std::strerror(errno)};

  guard.p = nullptr;
  return std::unique_ptr<CaptureHandle>(std::make_unique<PcapHandle>(p, *linkHeader, wake));
}

std::optional<PcapCounters> pcapCounters(CaptureHandle& handle) {
  auto* pcap = dynamic_cast<PcapHandle*>(&handle);
  return pcap ? pcap->counters() : std::nullopt;
}

}  // namespace qv
