/*
 * Builds a throwaway four-namespace network for relay-path tests: a client, a relay, a game host,
 * and a wan namespace that carries traffic between veth pairs only through a delay-line program.
 * The constructor derives unique names and calls setUp, which creates namespaces, links, addresses
 * and routes, starts the delay line and a receiver thread, and brings up the relay's tunnel; the
 * first failure is stored in error_. The receiver runs in the game namespace and records the
 * source address of each datagram in sources_ under mu_, which gameSources copies and
 * forgetGameSources clears. addDevice adds a peer to the relay tunnel after setUp, and the
 * destructor undoes everything, deleting the namespaces last.
 */
#include "relay_lab.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"

namespace qv::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Numbers each lab made in this process so two labs in one process never share names.
std::atomic<int> counter{0};

}  // namespace

RelayLab::RelayLab() {
  // Namespace names and WireGuard interface names are machine-wide (wireguard-go
  // keeps every namespace's control socket in /var/run/wireguard); interface
  // names have at most 15 characters.
  base_ = "qvr" + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
  client_ = base_ + "-client";
  relay_ = base_ + "-relay";
  game_ = base_ + "-game";
  wan_ = base_ + "-wan";
  relayID_ = base_ + "c";
  relayTunnel_ = base_ + "r";
  // A setUp failure is kept in error_ rather than thrown; the destructor still removes whatever
  // was made.
  if (Status st = setUp(); !st) error_ = st.error().text;
}

Status RelayLab::run(const Argv& argv) const {
  RunOutput r = systemCommandRunner().run(Context::background(), argv);
  // The failure text carries both the exit status and the program's output.
  if (!r.ok()) return Error{runFailureText(r)};
  return {};
}

Status RelayLab::setUp() {
  for (const std::string& t : {relayID_, relayTunnel_})
    if (fs::exists("/var/run/wireguard/" + t + ".sock")) return Error{t + " is in use"};
  // Recorded so the destructor removes the socket folder only when this lab created it.
  madeSocketFolder_ = !fs::exists("/var/run/wireguard");
  for (const std::string& ns : {client_, relay_, game_, wan_}) {
    if (Status st = run({"ip", "netns", "add", ns}); !st) return st;
    // Recorded only after creation succeeds, so teardown deletes no namespace it did not make.
    made_.push_back(ns);
    if (Status st = run({"ip", "-n", ns, "link", "set", "lo", "up"}); !st) return st;
  }
  const std::vector<Argv> steps = {
      // The wan is a wire, not a host: nothing of its own crosses the delay line.
      {"ip", "netns", "exec", wan_, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
       "net.ipv6.conf.default.disable_ipv6=1"},
      {"ip", "-n", client_, "link", "add", "c-dir", "type", "veth", "peer", "name", "w-cd", "netns",
       wan_},
      {"ip", "-n", game_, "link", "add", "g-dir", "type", "veth", "peer", "name", "w-gd", "netns",
       wan_},
      {"ip", "-n", client_, "link", "add", "c-tun", "type", "veth", "peer", "name", "w-ct", "netns",
       wan_},
      {"ip", "-n", relay_, "link", "add", "r-out", "type", "veth", "peer", "name", "w-rt", "netns",
       wan_},
      {"ip", "-n", relay_, "link", "add", "r-game", "type", "veth", "peer", "name", "g-rel",
       "netns", game_},
      {"ip", "-n", client_, "addr", "add", "198.51.100.1/24", "dev", "c-dir"},
      {"ip", "-n", client_, "addr", "add", "198.18.0.1/24", "dev", "c-tun"},
      {"ip", "-n", game_, "addr", "add", "198.51.100.2/24", "dev", "g-dir"},
      {"ip", "-n", game_, "addr", "add", "198.18.1.2/24", "dev", "g-rel"},
      {"ip", "-n", game_, "addr", "add", std::string(kGame) + "/32", "dev", "lo"},
      {"ip", "-n", relay_, "addr", "add", "198.18.0.2/24", "dev", "r-out"},
      {"ip", "-n", relay_, "addr", "add", "198.18.1.1/24", "dev", "r-game"},
      {"ip", "-n", relay_, "addr", "add", std::string(kRelayAllowed) + "/32", "dev", "lo"},
  };
  for (const Argv& step : steps)
    if (Status st = run(step); !st) return st;
  // Each of the ten veth ends is brought up inside the namespace that holds it.
  for (const auto& [ns, link] : std::vector<std::pair<std::string, std::string>>{{client_, "c-dir"},
                                                                                 {client_, "c-tun"},
                                                                                 {game_, "g-dir"},
                                                                                 {game_, "g-rel"},
                                                                                 {relay_, "r-out"},
                                                                                 {relay_, "r-game"},
                                                                                 {wan_, "w-cd"},
                                                                                 {wan_, "w-gd"},
                                                                                 {wan_, "w-ct"},
                                                                                 {wan_, "w-rt"}})
    if (Status st = run({"ip", "-n", ns, "link", "set", link, "up"}); !st) return st;
  // The client's default route uses the game's direct address, so traffic to kGame takes the
  // direct wire; the relay sends kGame traffic over r-game and forwards between its interfaces.
  const std::vector<Argv> routes = {
      {"ip", "-n", client_, "route", "add", "default", "via", "198.51.100.2", "dev", "c-dir"},
      {"ip", "-n", relay_, "route", "add", std::string(kGame) + "/32", "via", "198.18.1.2", "dev",
       "r-game"},
      // Answers to tunnel addresses go back through the relay.
      {"ip", "-n", game_, "route", "add", "10.8.0.0/24", "via", "198.18.1.1", "dev", "g-rel"},
      {"ip", "netns", "exec", relay_, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
  };
  for (const Argv& step : routes)
    if (Status st = run(step); !st) return st;

  // Ready before the first ARP request crosses it, or that request waits a
  // second for its retry.
  delayLine_ = std::make_unique<Child>(
      std::vector<std::string>{"ip", "netns", "exec", wan_, builtProgram("delayline"), "600",
                               "w-cd", "w-gd", "20", "w-ct", "w-rt", "5"});
  // Waits up to 30 s for "ready" on its standard output; on timeout its standard error goes into
  // the returned error.
  if (!delayLine_->waitFor(
          [](const std::string& out, const std::string&) {
            return out.find("ready\n") != std::string::npos;
          },
          30s))
    return Error{"delay line: " + delayLine_->err()};

  receiver_ = std::jthread([this](std::stop_token stop) { receive(stop); });
  // listening_ is set only after the receiver has bound its socket, so setUp returns only once the
  // game can receive.
  if (!eventually([&] { return listening_.load(); }, 10s)) return Error{"the game does not listen"};

  // The relay: a tunnel without peers yet, forwarding what its peers send.
  auto raw = platform::randomBytes(32);
  if (!raw) return raw.error();
  auto pub = platform::x25519PublicKey(*raw);
  if (!pub) return pub.error();
  relayPublic_ = platform::base64Encode(*pub);
  // wg-quick names the interface after the file, which is why the file is named relayTunnel_ plus
  // ".conf".
  const std::string file = dir_.file(relayTunnel_ + ".conf");
  if (Status st = platform::writeFileAtomic(
          file, "[Interface]\nPrivateKey = " + platform::base64Encode(*raw) +
                    "\nAddress = 10.8.0.1/32\nListenPort = 51820\n");
      !st)
    return st;
  if (Status st = run({"ip", "netns", "exec", relay_, "wg-quick", "up", file}); !st) return st;

  // Link addresses resolved on both wires.
  if (Status st =
          run({"ip", "netns", "exec", client_, "ping", "-n", "-c", "1", "-W", "5", "198.51.100.2"});
      !st)
    return st;
  return run({"ip", "netns", "exec", client_, "ping", "-n", "-c", "1", "-W", "5", "198.18.0.2"});
}

Status RelayLab::addDevice(const std::string& wireguardKey) {
  const std::string device = std::string(kDeviceAddress) + "/32";
  // The device becomes a peer whose only allowed address is kDeviceAddress/32.
  if (Status st = run({"ip", "netns", "exec", relay_, "wg", "set", relayTunnel_, "peer",
                       wireguardKey, "allowed-ips", device});
      !st)
    return st;
  // wg-quick routes a peer's addresses only at up.
  return run({"ip", "-n", relay_, "route", "add", device, "dev", relayTunnel_});
}

std::vector<std::string> RelayLab::inClient(const std::vector<std::string>& argv) const {
  // Prefixes the command so it runs inside the client namespace.
  std::vector<std::string> all{"ip", "netns", "exec", client_};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

RunOutput RelayLab::runInClient(const Argv& argv) const {
  return systemCommandRunner().run(Context::background(), inClient(argv));
}

void RelayLab::receive(std::stop_token stop) {
  // If the namespace cannot be entered, listening_ stays false and setUp reports that the game
  // does not listen.
  if (!enterNamespace(game_)) return;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kGamePort);
  ::inet_pton(AF_INET, kGame, &at.sin_addr);
  timeval tick{0, 100000};  // sees the stop request within 100 ms
  // Socket, bind and receive timeout must all succeed before listening_ is set; any failure closes
  // the socket and ends the thread.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  listening_ = true;
  char buf[2048];
  while (!stop.stop_requested()) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // A timeout or any error goes back to the stop check.
    if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    std::lock_guard lock(mu_);
    sources_.emplace_back(text);
  }
  ::close(fd);
}

std::vector<std::string> RelayLab::gameSources() {
  std::lock_guard lock(mu_);
  // A copy taken under mu_, since the receiver appends concurrently.
  return sources_;
}

void RelayLab::forgetGameSources() {
  std::lock_guard lock(mu_);
  sources_.clear();
}

RelayLab::~RelayLab() {
  if (receiver_.joinable()) {
    // The receiver is stopped first; its 100 ms receive timeout bounds this join.
    receiver_.request_stop();
    receiver_.join();
  }
  delayLine_.reset();  // killed if it still runs
  // Deleting a wireguard-go interface ends its process; whatever still runs in
  // the namespaces after that was started by this test.
  (void)run({"ip", "-n", relay_, "link", "del", "dev", relayTunnel_});
  (void)run({"ip", "-n", client_, "link", "del", "dev", relayID_});
  auto pids = [&] {
    std::string all;
    for (const std::string& ns : made_)
      all += systemCommandRunner().run(Context::background(), {"ip", "netns", "pids", ns}).output;
    std::vector<pid_t> out;
    std::istringstream in(all);
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  };
  for (pid_t pid : pids()) ::kill(pid, SIGTERM);
  // SIGKILL goes only to processes still present 5 s after SIGTERM.
  if (!eventually([&] { return pids().empty(); }, 5s))
    for (pid_t pid : pids()) ::kill(pid, SIGKILL);
  std::error_code ec;
  for (const std::string& t : {relayID_, relayTunnel_})
    fs::remove("/var/run/wireguard/" + t + ".sock", ec);
  if (madeSocketFolder_)
    fs::remove("/var/run/wireguard", ec);  // only when empty: others may use it
  // Namespaces go last, once nothing runs in them.
  for (const std::string& ns : made_) (void)run({"ip", "netns", "del", ns});
}

}  // namespace qv::test
