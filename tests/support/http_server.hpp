#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: each
// request is recorded and answered as the handler says, including answers
// that never come and bodies cut off mid-way. Connections are kept alive.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_socket.hpp"

namespace qv::test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // which accepted connection carried it (1, 2, ...)
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool neverAnswer = false;              // hold the request until the server stops
  std::optional<std::size_t> cutBodyAt;  // announce the whole body, send this much, close
  bool stallAfterCut = false;            // with cutBodyAt: hold the rest back until the server stops
};

inline ScriptedReply answer(int status, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}
inline ScriptedReply noAnswer() {
  ScriptedReply r;
  r.neverAnswer = true;
  return r;
}

class HttpServer {
 public:
  using Handler = std::function<ScriptedReply(const SeenRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string origin() const;  // http://127.0.0.1:PORT
  int port() const { return port_; }
  std::vector<SeenRequest> requests() const;
  int connections() const;
  // Waits until `n` requests have arrived (their answers may still be due).
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(sock::Handle s, int connection);
  // Reads more of a request; false when the peer is gone or the server stops.
  bool fill(sock::Handle s, std::string& buf) const;

  Handler handler_;
  sock::Handle listener_ = sock::kNone;
  // Stopping makes the reading end readable for every waiting thread, so no
  // socket is ever closed under a thread blocked on it.
  sock::Handle wakeReader_ = sock::kNone, wakeWriter_ = sock::kNone;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  int accepted_ = 0;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A loopback port with nothing listening on it.
int closedLoopbackPort();

}  // namespace qv::test
