/*
 * Sets up Linux network namespaces for tests. enterOwnNetwork moves the calling thread into a
 * fresh namespace with loopback up. NamespacePair creates two named namespaces joined by a veth
 * pair with an address on each end; it keeps the first failing step's text in error_ and deletes
 * both namespaces when destroyed. Commands go through the system command runner.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace qv::test {

namespace {
std::atomic<int> counter{0};
}

Status enterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0)
    return Error{std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno)};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{std::string("socket: ") + std::strerror(errno)};
  ifreq lo{};
  // Reads the flags of lo and writes them back with IFF_UP added, since a new namespace starts
  // with loopback down.
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ::ioctl(fd, SIOCGIFFLAGS, &lo);
  if (rc == 0) {
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    rc = ::ioctl(fd, SIOCSIFFLAGS, &lo);
  }
  // errno is saved before close, which may change it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error{std::string("bringing loopback up: ") + std::strerror(err)};
  return {};
}

NamespacePair::NamespacePair(const std::string& tag) {
  // Tag, process id and a process-wide counter keep pairs apart, e.g. tag "t" gives
  // "t-1234-0-near" and "t-1234-0-far".
  std::string base = tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  near_ = base + "-near";
  far_ = base + "-far";
  const Argv steps[] = {
      {"ip", "netns", "add", near_},
      {"ip", "netns", "add", far_},
      {"ip", "-n", near_, "link", "add", kNearLink, "type", "veth", "peer", "name", kFarLink,
       "netns", far_},
      {"ip", "-n", near_, "addr", "add", std::string(kNearAddress) + "/24", "dev", kNearLink},
      {"ip", "-n", far_, "addr", "add", std::string(kFarAddress) + "/24", "dev", kFarLink},
      {"ip", "-n", near_, "link", "set", "lo", "up"},
      {"ip", "-n", far_, "link", "set", "lo", "up"},
      {"ip", "-n", near_, "link", "set", kNearLink, "up"},
      {"ip", "-n", far_, "link", "set", kFarLink, "up"},
  };
  // Stops at the first failing command; the destructor still removes whatever was made.
  for (const auto& step : steps) {
    if (auto st = run(step); !st) {
      error_ = st.error().text;
      return;
    }
  }
}

// Failures are ignored, since a namespace may never have been created.
NamespacePair::~NamespacePair() {
  (void)run({"ip", "netns", "del", near_});
  (void)run({"ip", "netns", "del", far_});
}

Status NamespacePair::run(const Argv& argv) const {
  auto r = systemCommandRunner().run(Context::background(), argv);
  if (!r.ok()) return Error{runFailureText(r)};
  return {};
}

Status NamespacePair::ip(const std::string& ns, const Argv& args) const {
  Argv argv{"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

Status NamespacePair::inNear(const Argv& args) const {
  Argv argv{"ip", "netns", "exec", near_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

Status NamespacePair::enterNear() const {
  return enterNamespace(near_);
}

Status NamespacePair::runInNear(const std::function<void()>& fn) const {
  return runInNamespace(near_, fn);
}

Status enterNamespace(const std::string& name) {
  std::string path = "/run/netns/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{path + ": " + std::strerror(errno)};
  int rc = ::setns(fd, CLONE_NEWNET);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error{std::string("setns: ") + std::strerror(err)};
  return {};
}

Status runInNamespace(const std::string& name, const std::function<void()>& fn) {
  Status entered;
  std::thread inside([&] {
    // setns moves only the calling thread, so entering on this fresh thread leaves the caller
    // where it was; fn runs only after a successful entry.
    entered = enterNamespace(name);
    if (entered) fn();
  });
  inside.join();
  return entered;
}

}  // namespace qv::test
