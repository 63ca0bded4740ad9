#pragma once
// The protocol side of the development backend: in-memory devices,
// challenges and profiles. The server in main.cpp hands it each request.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace devbackend {

// A relay handed out instead of the default (made-up) servers: a real
// WireGuard peer whose public key the caller knows, and the address every
// device gets on it.
struct Relay {
  std::string id, name, endpoint, publicKey, address;
};

// "ID,NAME,ENDPOINT,PUBLIC_KEY,ADDRESS"; nullopt unless all five are there.
std::optional<Relay> parseRelay(const std::string& text);

struct Options {
  std::set<std::string> invitations;
  bool pendingFirst = false;           // answer PENDING to the first request of each request id
  std::vector<std::string> serverIDs;  // replace the servers' profile ids, in order
  std::vector<Relay> relays;           // when given, the only servers
  // Told each enrolled device's WireGuard public key, so that whoever runs a
  // real relay can add the device as its peer.
  std::function<void(const std::string& deviceID, const std::string& wireguardKey)> enrolled;
};

struct Reply {
  int status = 200;
  std::string body;  // compact JSON
};

class Backend {
 public:
  explicit Backend(Options opts);
  Reply handle(const std::string& method, const std::string& path, const std::string& body);

 private:
  struct Challenge {
    std::string nonce;
    std::string deviceID;  // empty: issued for an enrolment
  };
  struct Device {
    std::string signingKey;  // Base64 PKIX DER, as sent at enrolment
    int host;                // the device's number within each server's /16
  };
  struct Server {
    std::string id, name, subnet, endpoint, publicKey;
    int mtu, keepalive;   // 0: left out of the profile
    std::string address;  // a relay's fixed device address; empty: from subnet and host
  };

  Reply challenge(const qv::json::Value& body);
  Reply enroll(const qv::json::Value& body);
  Reply connect(const qv::json::Value& body);
  // Takes the challenge out of the table: each one serves a single request.
  bool takeChallenge(const qv::json::Value& body, Challenge& out);
  qv::json::Value profiles(const Device& d) const;

  Options opts_;
  std::vector<Server> servers_;
  std::map<std::string, Challenge> challenges_;
  std::map<std::string, Device> devices_;
  std::set<std::string> seenRequests_;
  int nextHost_ = 2;
};

}  // namespace devbackend
