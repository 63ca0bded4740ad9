/*
 * Implements the same scripted server directly on Winsock, with no wake socket. An acceptor thread
 * blocks in accept and starts one serving thread per connection, and each one parses, records,
 * asks the handler and replies. openFds_ holds every served socket under mu_, and whichever side
 * removes a socket from it also closes it. That is the destructor, to break a blocked recv, or the
 * serving thread when it finishes first. Last, the destructor wakes the acceptor by connecting to
 * the port.
 */
#include "support/http_server.hpp"


// The Winsock form of the scripted server. Socket handles are kept in the
// header's int fields: Windows handle values fit in 32 bits.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cctype>
#include <stdexcept>

namespace qv::test {

namespace {

// send may take only part of the data, so the rest is sent in a loop; an error or a zero-byte send
// gives false.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    int n = ::send(static_cast<SOCKET>(fd), data.data(), static_cast<int>(data.size()), 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Used as a function-local static, so Winsock 2.2 starts once, on first use.
struct WinsockUser {
  WinsockUser() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  static WinsockUser winsock;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  // -1 marks a failed socket, so the check below throws before bind is tried.
  listenFd_ = s == INVALID_SOCKET ? -1 : static_cast<int>(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  // Binding port 0 lets the system choose, and getsockname reads the chosen port back into addr.
  if (listenFd_ < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, 64) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("test server: cannot listen");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Closing, not shutdown(): under Wine a shutdown does not wake a
    // thread blocked in recv, a close does. The serving thread then finds
    // its socket gone from the set and leaves the closing to us.
    for (int fd : openFds_) ::closesocket(static_cast<SOCKET>(fd));
    openFds_.clear();
  }
  cv_.notify_all();
  // One more connection wakes the acceptor, which then sees it is stopping.
  SOCKET wake = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port_));
  ::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The wake socket stays open until the acceptor returns, and the acceptor closes the accepted
  // end itself.
  acceptor_.join();
  ::closesocket(wake);
  // Every thread finishes before the listener closes. Their sockets are already closed, so recv
  // fails, and waiters on stopping_ have been notified.
  for (auto& t : threads_) t.join();
  ::closesocket(static_cast<SOCKET>(listenFd_));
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
  for (;;) {
    SOCKET s = ::accept(static_cast<SOCKET>(listenFd_), nullptr, nullptr);
    std::lock_guard lock(mu_);
    // stopping_ is checked after accept returns, so the wake connection, or any late one, is
    // closed and ends the loop.
    if (stopping_) {
      if (s != INVALID_SOCKET) ::closesocket(s);
      return;
    }
    if (s == INVALID_SOCKET) continue;
    int fd = static_cast<int>(s);
    // Registering under the same lock as stopping_ means the destructor closes every socket
    // accepted before shutdown began.
    openFds_.insert(fd);
    int connection = ++accepted_;
    threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void HttpServer::serve(int fd, int connection) {
  std::string buf;
  char chunk[65536];
  // recv has no deadline here; a close by the peer or by the destructor makes it return 0 or fail,
  // and the request ends.
  auto fill = [&]() {
    int n = ::recv(static_cast<SOCKET>(fd), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  for (bool open = true; open;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) goto done;
    {
      SeenRequest req;
      req.connection = connection;
      std::string head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      std::size_t eol = head.find("\r\n");
      std::string line = head.substr(0, eol);
      auto sp1 = line.find(' '), sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      // The head keeps its final CRLF, so each header line, the last one too, ends in one.
      for (std::size_t pos = eol + 2; pos < head.size();) {
        std::size_t next = head.find("\r\n", pos);
        std::string h = head.substr(pos, next - pos);
        pos = next + 2;
        auto colon = h.find(':');
        if (colon != std::string::npos)
          req.headers[lower(h.substr(0, colon))] = trim(h.substr(colon + 1));
      }
      std::size_t length = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end())
        length = std::stoul(it->second);
      while (buf.size() < length)
        if (!fill()) goto done;
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      // The connection stays open unless the request says Connection: close, in any letter case.
      open = lower(req.headers["connection"]) != "close";

      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      // Recorded before the handler runs, so waitForRequests also counts requests that get no
      // answer.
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
      // Only the first cutBodyAt bytes follow a header that announces the whole body, then the
      // connection closes.
      if (reply.cutBodyAt) {
        sendAll(fd, out + reply.body.substr(0, *reply.cutBodyAt));
        break;
      }
      if (!sendAll(fd, out + reply.body)) break;
    }
  }
done:
  std::lock_guard lock(mu_);
  // Closes only if the destructor has not already removed and closed this socket, so no handle is
  // closed twice.
  if (openFds_.erase(fd)) ::closesocket(static_cast<SOCKET>(fd));
}

int closedLoopbackPort() {
  static WinsockUser winsock;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binds port 0 without listening, reads back the assigned port and closes, leaving a port that
  // nothing accepts on.
  int len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::closesocket(s);
  return ntohs(a.sin_port);
}

}  // namespace qv::test
