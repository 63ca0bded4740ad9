/*
 * Runs the scripted server on the shared loopback socket layer. An acceptor thread starts one
 * serving thread per connection, and each thread parses requests, records them under mu_, asks the
 * handler and writes the reply. Shutdown goes through a self-connected socket pair, so every
 * blocked wait ends before any socket closes. Tests read the record through requests, connections
 * and waitForRequests, all under the same lock.
 */
#include "support/http_server.hpp"

#include <cctype>
#include <stdexcept>

#include "core/text.hpp"

namespace qv::test {

namespace {

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t\r");
  // Blank input gives an empty string; otherwise leading spaces and tabs go, and trailing ones go
  // together with a stray CR.
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Method, target and headers of a request head (its lines up to the empty one).
SeenRequest parseHead(const std::string& head) {
  SeenRequest req;
  std::size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  // The target lies between the first and last space, e.g. "GET /a b HTTP/1.1" gives "/a b".
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The head passed in keeps its final CRLF, so every header line, the last one too, ends where
  // find stops.
  for (std::size_t pos = eol + 2; pos < head.size();) {
    std::size_t next = head.find("\r\n", pos);
    std::string h = head.substr(pos, next - pos);
    pos = next + 2;
    auto colon = h.find(':');
    if (colon != std::string::npos) req.headers[toLowerASCII(h.substr(0, colon))] = trim(h.substr(colon + 1));
  }
  return req;
}

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  std::uint16_t port = 0, wakePort = 0;
  listener_ = sock::listenLoopback(port);
  // This listener only makes a connected pair: wakeWriter_ connects, wakeReader_ is the accepted
  // end, then the listener is closed.
  sock::Handle wakeListener = sock::listenLoopback(wakePort);
  if (wakeListener != sock::kNone) {
    wakeWriter_ = sock::connectLoopback(wakePort);
    if (wakeWriter_ != sock::kNone) wakeReader_ = sock::accept(wakeListener);
    sock::close(wakeListener);
  }
  if (listener_ == sock::kNone || wakeReader_ == sock::kNone) {
    for (sock::Handle s : {listener_, wakeWriter_, wakeReader_}) sock::close(s);
    throw std::runtime_error("test server: cannot listen");
  }
  port_ = port;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Nothing reads this byte, so wakeReader_ stays readable for every thread waiting on it.
  sock::sendAll(wakeWriter_, "x");
  // Joined first, because the acceptor can still add to threads_ until it sees the wake.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  for (sock::Handle s : {listener_, wakeWriter_, wakeReader_}) sock::close(s);
}

std::string HttpServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<SeenRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int HttpServer::connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool HttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
}

void HttpServer::acceptLoop() {
  while (sock::waitReadable(listener_, wakeReader_) == sock::Ready::First) {
    sock::Handle s = sock::accept(listener_);
    if (s == sock::kNone) continue;
    std::lock_guard lock(mu_);
    // A connection accepted once stopping has begun is closed unserved, so threads_ stops growing.
    if (stopping_) {
      sock::close(s);
      return;
    }
    int connection = ++accepted_;
    threads_.emplace_back([this, s, connection] { serve(s, connection); });
  }
}

bool HttpServer::fill(sock::Handle s, std::string& buf) const {
  // A readable wake socket also returns false, which ends the thread even in the middle of a
  // request.
  if (sock::waitReadable(s, wakeReader_) != sock::Ready::First) return false;
  char chunk[65536];
  std::size_t n = sock::receive(s, chunk, sizeof chunk);
  buf.append(chunk, n);
  return n > 0;
}

void HttpServer::serve(sock::Handle s, int connection) {
  std::string buf;
  for (bool open = true; open;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill(s, buf)) goto done;
    {
      SeenRequest req = parseHead(buf.substr(0, end + 2));
      req.connection = connection;
      buf.erase(0, end + 4);
      std::size_t length = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
      while (buf.size() < length)
        if (!fill(s, buf)) goto done;
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      open = toLowerASCII(req.headers["connection"]) != "close";

      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      // The request is recorded and waiters notified before the handler runs, so waitForRequests
      // counts requests whose answer never comes.
      cv_.notify_all();
      ScriptedReply reply = handler_(req);
      if (reply.neverAnswer) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_; });
        break;
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      if (!open) out += "Connection: close\r\n";
      out += "\r\n";
      // The header announces the whole body, but only the first cutBodyAt bytes go out. The
      // connection then closes, or with stallAfterCut it stays silent until shutdown.
      if (reply.cutBodyAt) {
        sock::sendAll(s, out + reply.body.substr(0, *reply.cutBodyAt));
        if (reply.stallAfterCut) {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return stopping_; });
        }
        break;
      }
      if (!sock::sendAll(s, out + reply.body)) break;
    }
  }
done:
  sock::close(s);
}

int closedLoopbackPort() {
  std::uint16_t port = 0;
  // The port is free once the listener closes; if listening failed, the result is 0.
  sock::close(sock::listenLoopback(port));
  return port;
}

}  // namespace qv::test
