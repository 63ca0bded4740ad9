/*
 * Drives one loopback TCP connection as an HTTP/1.1 client. Bytes collect in pending_ through
 * fill, and readResponse cuts one response off the front, so bytes past it wait for the next call.
 * All reads in one call share a single deadline, and a false from fill (time up or stream ended)
 * becomes nullopt. httpRequest adds Host, Content-Length and Connection: close, sends on a fresh
 * connection and reads one reply.
 */
#include "support/http_client.hpp"

#include <cctype>
#include <cstdlib>

#include "core/text.hpp"

namespace qv::test {

RawConnection::RawConnection(std::uint16_t port) : socket_(sock::connectLoopback(port)) {}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  sock::close(socket_);
  socket_ = sock::kNone;
}

void RawConnection::send(const std::string& bytes) {
  if (socket_ != sock::kNone) sock::sendAll(socket_, bytes);
}

bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (socket_ == sock::kNone || peerClosed_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past gives a negative span and no wait at all; kNone as the second handle
  // means only this socket counts.
  if (left.count() < 0 || !sock::waitReadable(socket_, sock::kNone, left)) return false;
  char buf[65536];
  std::size_t n = sock::receive(socket_, buf, sizeof buf);
  // A zero-byte receive means end of stream or an error, so later fills return false at once
  // without waiting.
  if (n == 0) peerClosed_ = true;
  pending_.append(buf, n);
  return n > 0;
}

std::optional<HttpResult> RawConnection::readResponse(std::chrono::milliseconds timeout, bool interim, bool toHead) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  HttpResult r;
  std::string head = pending_.substr(0, headEnd);
  pending_.erase(0, headEnd + 4);
  // The status is the number after the first space, e.g. "HTTP/1.1 204 No Content" gives 204.
  r.status = std::atoi(head.c_str() + head.find(' ') + 1);
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers[toLowerASCII(line.substr(0, colon))] = value;
    }
    pos = next;
  }
  // Without interim, a 1xx such as 100 Continue is dropped and the next response is read, with the
  // full timeout again.
  if (r.status >= 100 && r.status < 200) return interim ? std::optional(r) : readResponse(timeout);
  // Only Content-Length frames the body; a reply to HEAD, or one without the header, takes no body
  // bytes.
  std::size_t length = !toHead && r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  while (pending_.size() < length)
    if (!fill(deadline)) return std::nullopt;
  r.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return r;
}

bool RawConnection::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Keeps reading until fill fails: the peer closed, or the deadline came with nothing new.
  while (fill(deadline)) {
  }
  return socket_ == sock::kNone || peerClosed_;
}

std::optional<HttpResult> httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                                      const std::string& body, const std::map<std::string, std::string>& headers,
                                      std::chrono::milliseconds timeout) {
  RawConnection c(port);
  if (!c.connected()) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [k, v] : headers) {
    if (toLowerASCII(k) == "host") hasHost = true;
    req += k + ": " + v + "\r\n";
  }
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  c.send(req);
  return c.readResponse(timeout);
}

}  // namespace qv::test
