#include "wireguard_pair.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/profile_reply.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "support/process.hpp"

namespace qv::test {

namespace {

namespace fs = std::filesystem;

std::atomic<int> counter{0};

struct KeyPair {
  std::string privateKey, publicKey;  // Base64, as WireGuard writes them
};

Result<KeyPair> newKeyPair() {
  auto raw = platform::randomBytes(32);
  if (!raw) return raw.error();
  auto pub = platform::x25519PublicKey(*raw);
  if (!pub) return pub.error();
  return KeyPair{platform::base64Encode(*raw), platform::base64Encode(*pub)};
}

std::string readAll(const std::string& path) {
  auto text = platform::readFile(path);
  return text ? *text : "(unreadable: " + text.error().text + ")";
}

}  // namespace

RunOutput WireguardPair::NearRunner::run(const Context& ctx, const Argv& argv) {
  Argv inside{"ip", "netns", "exec", ns_};
  inside.insert(inside.end(), argv.begin(), argv.end());
  return systemCommandRunner().run(ctx, inside);
}

WireguardPair::WireguardPair() {
  // Interface names are at most 15 characters and machine-wide in effect:
  // wireguard-go keeps every namespace's control sockets in /var/run/wireguard.
  const std::string base = "qvd" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  clientTunnel_ = base + "c";
  relayTunnel_ = base + "r";
  netnsFolder_ = "/etc/netns/" + ns_.nearName();
  if (Status st = setUp(); !st) error_ = st.error().text;
}

Status WireguardPair::run(const Argv& argv) const {
  RunOutput r = systemCommandRunner().run(Context::background(), argv);
  if (!r.ok()) return Error{runFailureText(r)};
  return {};
}

Status WireguardPair::setUp() {
  if (!ns_.error().empty()) return Error{ns_.error()};
  for (const std::string& t : {clientTunnel_, relayTunnel_})
    if (fs::exists("/var/run/wireguard/" + t + ".sock")) return Error{t + " is in use"};
  auto client = newKeyPair();
  auto relay = newKeyPair();
  if (!client || !relay) return Error{"no keys"};

  // The client's resolver files, bind-mounted over /etc/FILE by `ip netns
  // exec` (only over files that exist in /etc). openresolv, if present, keeps
  // its state in the test's folder rather than in the host's /run/resolvconf;
  // the first line of resolv.conf is its signature, without which it would
  // first copy the file to /etc/resolv.conf.bak, the host's folder.
  std::error_code ec;
  madeEtcNetns_ = !fs::exists("/etc/netns");
  madeSocketFolder_ = !fs::exists("/var/run/wireguard");
  fs::create_directories(netnsFolder_, ec);
  if (ec) return Error{netnsFolder_ + ": " + ec.message()};
  dir_.write("etc/resolv.conf", kResolvConf);
  fs::copy_file(dir_.file("etc/resolv.conf"), netnsFolder_ + "/resolv.conf", ec);
  if (ec) return Error{"resolv.conf: " + ec.message()};
  fs::create_directories(dir_.file("resolvconf-state"));
  std::ofstream(netnsFolder_ + "/resolvconf.conf")
      << "resolv_conf=/etc/resolv.conf\nstate_dir=" << dir_.file("resolvconf-state") << "\n";

  // The relay: listens on the far address, forwards nothing, answers for both addresses.
  for (const char* address : {kGame, kAllowedAddress})
    if (Status st = ns_.farIp({"addr", "add", std::string(address) + "/32", "dev", "lo"}); !st)
      return st;
  const std::string relayFile = dir_.file("relay/" + relayTunnel_ + ".conf");
  fs::create_directories(dir_.file("relay"));
  if (Status st = platform::writeFileAtomic(
          relayFile, "[Interface]\nPrivateKey = " + relay->privateKey +
                         "\nAddress = 10.8.0.1/32\nListenPort = 51820\n\n[Peer]\nPublicKey = " +
                         client->publicKey + "\nAllowedIPs = 10.8.0.2/32\n");
      !st)
    return st;
  if (Status st = run({"ip", "netns", "exec", ns_.farName(), "wg-quick", "up", relayFile}); !st)
    return st;

  // The client's tunnel file, as the program writes it after -connect.
  Profile p;
  p.ID = clientTunnel_;
  p.Name = "relay";
  p.Address = "10.8.0.2/32";
  p.ServerPublicKey = relay->publicKey;
  p.Endpoint = std::string(NamespacePair::kFarAddress) + ":51820";
  fileText_ = qv::tunnelFileText(p, client->privateKey);
  const std::string file = dir_.file("Quorvex/tunnels/" + clientTunnel_ + ".conf");
  if (Status st = platform::makeDirs(dir_.file("Quorvex/tunnels")); !st) return st;
  if (Status st = platform::writeFileAtomic(file, fileText_); !st) return st;
  route_ = routeFor(p, file);
  return {};
}

WireguardPair::~WireguardPair() {
  // Deleting a wireguard-go interface ends its process; whatever still runs
  // in the namespaces after that was started by this test.
  (void)run({"ip", "-n", ns_.nearName(), "link", "del", "dev", clientTunnel_});
  (void)run({"ip", "-n", ns_.farName(), "link", "del", "dev", relayTunnel_});
  auto pids = [&] {
    std::string all;
    for (const std::string& n : {ns_.nearName(), ns_.farName()})
      all += systemCommandRunner().run(Context::background(), {"ip", "netns", "pids", n}).output;
    std::vector<pid_t> out;
    std::istringstream in(all);
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  };
  for (pid_t pid : pids()) ::kill(pid, SIGTERM);
  if (!eventually([&] { return pids().empty(); }, std::chrono::seconds(5)))
    for (pid_t pid : pids()) ::kill(pid, SIGKILL);
  std::error_code ec;
  for (const std::string& t : {clientTunnel_, relayTunnel_})
    fs::remove("/var/run/wireguard/" + t + ".sock", ec);
  fs::remove_all(netnsFolder_, ec);
  // Folders this test made, each only when empty (other tests may use them).
  if (madeEtcNetns_) fs::remove("/etc/netns", ec);
  if (madeSocketFolder_) fs::remove("/var/run/wireguard", ec);
  // The namespaces go with ns_, the files with dir_.
}

std::string WireguardPair::resolvConfSeen() const {
  RunOutput r = systemCommandRunner().run(
      Context::background(), {"ip", "netns", "exec", ns_.nearName(), "cat", "/etc/resolv.conf"});
  return r.ok() ? r.output : "(" + runFailureText(r) + ")";
}

std::string WireguardPair::resolvConfFile() const {
  return readAll(netnsFolder_ + "/resolv.conf");
}

std::string WireguardPair::resolvconfState() const {
  std::string found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_.file("resolvconf-state"), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    found += it->path().string() + " ";
  // openresolv's default folder, in case the namespace's configuration was not read.
  for (const char* d : {"/run/resolvconf/interfaces/", "/run/resolvconf/interface/"})
    if (fs::exists(d + clientTunnel_)) found += d + clientTunnel_ + " ";
  return found;
}

std::string WireguardPair::processesNear() const {
  return systemCommandRunner()
      .run(Context::background(), {"ip", "netns", "pids", ns_.nearName()})
      .output;
}

bool WireguardPair::gameAnswers() const {
  return systemCommandRunner()
      .run(Context::background(),
           {"ip", "netns", "exec", ns_.nearName(), "ping", "-n", "-c", "1", "-W", "1", kGame})
      .ok();
}

}  // namespace qv::test
