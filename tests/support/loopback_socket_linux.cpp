#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/loopback_socket.hpp"

namespace qv::test::sock {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

Handle connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return kNone;
}

Handle listenLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  // With port 0 the kernel picks a free port and getsockname reports it; any failing step closes
  // the socket and returns kNone.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return kNone;
  }
  port = ntohs(a.sin_port);
  return fd;
}

Handle accept(Handle listener) {
  int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kNone : fd;
}

bool sendAll(Handle s, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    ssize_t n = ::send(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t receive(Handle s, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(s), buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

void close(Handle s) {
  if (s != kNone) ::close(static_cast<int>(s));
}

std::optional<Ready> waitReadable(Handle s, Handle also, std::optional<std::chrono::milliseconds> timeout) {
  // poll ignores a negative descriptor such as kNone, so a single handle can be waited on alone.
  pollfd fds[2] = {{static_cast<int>(s), POLLIN, 0}, {static_cast<int>(also), POLLIN, 0}};
  int ms = timeout ? static_cast<int>(timeout->count()) : -1;
  for (;;) {
    int n = ::poll(fds, 2, ms);
    if (n < 0 && errno == EINTR) continue;  // the limit restarts: callers bound their own loops
    if (n <= 0) return std::nullopt;
    // When both are readable, the second wins, so a wake handle takes priority over pending data.
    return fds[1].revents ? Ready::Second : Ready::First;
  }
}

std::optional<std::string> addressInUseText() {
  std::string t = std::strerror(EADDRINUSE);
  // Lowers only the first letter, e.g. "Address already in use" becomes "address already in use".
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

}  // namespace qv::test::sock
