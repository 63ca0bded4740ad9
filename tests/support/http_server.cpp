#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace qv::test {

namespace {

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wakePipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("test server: cannot listen");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  (void)!::write(wakePipe_[1], "x", 1);
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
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
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.insert(fd);
    int connection = ++accepted_;
    threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void HttpServer::serve(int fd, int connection) {
  std::string buf;
  char chunk[65536];
  auto fill = [&]() {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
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
      open = lower(req.headers["connection"]) != "close";

      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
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
      if (reply.cutBodyAt) {
        sendAll(fd, out + reply.body.substr(0, *reply.cutBodyAt));
        if (reply.stallAfterCut) {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return stopping_; });
        }
        break;
      }
      if (!sendAll(fd, out + reply.body)) break;
    }
  }
done:
  std::lock_guard lock(mu_);
  openFds_.erase(fd);
  ::close(fd);
}

int closedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace qv::test
