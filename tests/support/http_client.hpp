#pragma once
// A plain HTTP/1.1 client over a loopback socket, for tests of our servers.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/loopback_socket.hpp"

namespace qv::test {

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return socket_ != sock::kNone; }
  void send(const std::string& bytes);
  // Reads one response; nullopt when the connection closed or the timeout passed first.
  // Interim (1xx) responses are skipped unless asked for. The response to a
  // HEAD request has no body, whatever its Content-Length says.
  std::optional<HttpResult> readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                         bool interim = false, bool toHead = false);
  // True when the server closed the connection within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout);
  void close();

 private:
  // Reads what has come by the deadline; false when nothing came or the peer closed.
  bool fill(std::chrono::steady_clock::time_point deadline);
  sock::Handle socket_ = sock::kNone;
  bool peerClosed_ = false;
  std::string pending_;
};

// Sends one request (with Host 127.0.0.1:<port> unless `headers` names one) and reads the reply.
std::optional<HttpResult> httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                                      const std::string& body = "",
                                      const std::map<std::string, std::string>& headers = {},
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace qv::test
