#pragma once
// A client, a relay and a game server in network namespaces of their own,
// joined through a fourth namespace, the "wan", whose delay line makes the
// direct path slow (20 ms each way) and the path to the relay fast (5 ms):
//
//   client c-dir 198.51.100.1 =[20 ms]= game g-dir 198.51.100.2
//   client c-tun 198.18.0.1   =[ 5 ms]= relay r-out 198.18.0.2
//   relay r-game 198.18.1.1 --- game g-rel 198.18.1.2
//   relay tunnel 10.8.0.1, listening on 198.18.0.2:51820, forwarding
//   game address 203.0.113.7 on the game's loopback; UDP to it is recorded
//   192.0.2.1 on the relay's loopback: the one address every tunnel file's
//   peer allows, so the relay answers for it through the tunnel only
//
// The client's only route is the direct path. The relay's WireGuard tunnel
// (wireguard-go) is up from the start without peers; addDevice makes the
// enrolled device its peer. Everything is removed with the object, whatever
// way the test ends: processes, tunnels, sockets, namespaces, files.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/command.hpp"
#include "core/result.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

class RelayLab {
 public:
  static constexpr const char* kGame = "203.0.113.7";
  static constexpr int kGamePort = 40000;
  static constexpr const char* kClientDirect = "198.51.100.1";
  static constexpr const char* kRelayEndpoint = "198.18.0.2:51820";
  static constexpr const char* kDeviceAddress = "10.8.0.2";
  static constexpr const char* kRelayAllowed = "192.0.2.1";

  RelayLab();
  ~RelayLab();
  RelayLab(const RelayLab&) = delete;
  RelayLab& operator=(const RelayLab&) = delete;

  // Why setting up failed; empty when it worked.
  const std::string& error() const { return error_; }
  const std::string& client() const { return client_; }
  // A profile id, unique on this machine: the client's tunnel (and interface) name.
  const std::string& relayID() const { return relayID_; }
  const std::string& relayPublicKey() const { return relayPublic_; }

  // The relay accepts this device key from the device address.
  Status addDevice(const std::string& wireguardKey);
  // `ip netns exec CLIENT argv...`
  std::vector<std::string> inClient(const std::vector<std::string>& argv) const;
  // Runs a command in the client namespace to its end; its output and status.
  RunOutput runInClient(const Argv& argv) const;

  // Sources of the UDP datagrams the game has received so far, in order.
  std::vector<std::string> gameSources();
  void forgetGameSources();

 private:
  Status setUp();
  Status run(const Argv& argv) const;
  void receive(std::stop_token stop);

  std::string base_, client_, relay_, game_, wan_, relayID_, relayTunnel_, relayPublic_, error_;
  std::vector<std::string> made_;  // namespaces made so far
  bool madeSocketFolder_ = false;
  TempDir dir_;
  std::unique_ptr<Child> delayLine_;
  std::mutex mu_;
  std::vector<std::string> sources_;
  std::atomic<bool> listening_{false};
  std::jthread receiver_;
};

}  // namespace qv::test
