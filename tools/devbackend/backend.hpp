#pragma once
// The protocol side of the development backend: in-memory devices,
// challenges and profiles. The server in main.cpp hands it each request.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace devbackend {

struct Options {
  std::set<std::string> invitations;
  bool pendingFirst = false;  // answer PENDING to the first request of each request id
  std::vector<std::string> serverIDs;  // replace the servers' profile ids, in order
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
    int mtu, keepalive;  // 0: left out of the profile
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
