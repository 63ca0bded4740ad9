// The real libpcap capture, only ever inside network namespaces that the test
// makes: never on this machine's own interfaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "capture/capture.hpp"
#include "capture/destination.hpp"
#include "support/netns.hpp"

namespace qv {
namespace {

using test::NamespacePair;

void sendDatagram(int fd, const char* address, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address, &to.sin_addr);
  const char payload[] = "qv";
  EXPECT_EQ(sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof payload))
      << address << ":" << port << ": " << std::strerror(errno);
}

TEST(LinuxCapture, SeesPublicUdpDestinationsInsideItsNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and capture";
  NamespacePair ns("qvcap");
  ASSERT_EQ(ns.error(), "");
  const char* far = NamespacePair::kFarAddress;
  const char* farToo = "198.51.100.21";  // the filtered ports go here: a leak shows
  ASSERT_TRUE(
      ns.farIp({"addr", "add", std::string(farToo) + "/24", "dev", NamespacePair::kFarLink}));
  ASSERT_TRUE(ns.nearIp({"route", "add", "10.0.0.0/8", "via", far}));
  ASSERT_TRUE(ns.nearIp({"route", "add", "224.0.0.0/4", "dev", NamespacePair::kNearLink}));
  // Resolves the far side's link addresses, so that no datagram waits for them.
  ASSERT_TRUE(ns.inNear({"ping", "-n", "-c", "1", "-W", "5", far}));
  ASSERT_TRUE(ns.inNear({"ping", "-n", "-c", "1", "-W", "5", farToo}));

  constexpr std::size_t kRounds = 20;
  DestinationQueue queue(kDestinationQueueCapacity);
  auto ctx = Context::background().withCancel();
  std::vector<std::string> seen;
  std::string failure;
  std::thread inside([&] {
    if (auto st = ns.enterNear(); !st) {
      failure = st.error().text;
      return;
    }
    auto handle = openCaptureHandle(linuxCapture::handles[0]);
    if (!handle) {
      failure = handle.error().text;
      return;
    }
    std::thread reader([&] { captureReader(ctx, **handle, queue); });

    // Each round ends with a datagram that counts: once the last one has
    // arrived, every excluded one before it has been through the reader.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (std::size_t i = 0; i < kRounds; ++i) {
      sendDatagram(fd, farToo, 51820);
      sendDatagram(fd, farToo, 51841);
      sendDatagram(fd, "10.1.2.3", 40000);
      sendDatagram(fd, "224.0.0.251", 5353);
      sendDatagram(fd, far, 40000 + static_cast<int>(i));
    }
    close(fd);
    auto wait = ctx.withTimeout(std::chrono::seconds(10));
    for (std::size_t counted = 0; counted < kRounds;) {
      auto d = queue.receive(wait);
      if (!d) break;
      seen.push_back(destinationText(*d));
      counted += seen.back() == far;
    }
    // The reader wakes from its wait when the context ends and closes.
    ctx.cancel();
    reader.join();

    // A context that ends by its deadline, which nobody signals, too.
    auto again = openCaptureHandle(linuxCapture::handles[0]);
    if (!again) {
      failure = again.error().text;
      return;
    }
    captureReader(Context::background().withTimeout(std::chrono::milliseconds(50)), **again, queue);
  });
  inside.join();
  ASSERT_EQ(failure, "");
  EXPECT_EQ(seen, std::vector<std::string>(kRounds, far));
  EXPECT_EQ(queue.size(), 0u);
}

TEST(LinuxCapture, OpenWithoutRightsGivesLibpcapsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a namespace before giving up rights";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // An empty namespace first, so that even an unexpected success could see
    // nothing of this machine; then an ordinary user's rights.
    close(fds[0]);
    if (unshare(CLONE_NEWNET) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    auto handle = openCaptureHandle(linuxCapture::handles[0]);
    std::string text = handle ? "opened" : handle.error().text;
    _exit(write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text.rfind("pcap: ", 0), 0u) << text;
  EXPECT_NE(text.find("You don't have permission to perform this capture on that device"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace qv
