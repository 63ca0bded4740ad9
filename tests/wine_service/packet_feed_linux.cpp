/*
 * Opens a TCP listener on a kernel-chosen loopback port, accepts the one connection from the
 * capture side, and writes destination addresses to it as newline-ended lines, one line per
 * packet. If any setup step fails, port_ stays 0 and accept refuses. send works only after a
 * successful accept.
 */
#include "packet_feed.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {

PacketFeed::PacketFeed() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
      ::listen(listener_, 1) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
    return;
  port_ = ntohs(at.sin_port);
}

PacketFeed::~PacketFeed() {
  if (connection_ >= 0) ::close(connection_);
  if (listener_ >= 0) ::close(listener_);
}

bool PacketFeed::accept(std::chrono::milliseconds timeout) {
  pollfd p{listener_, POLLIN, 0};
  // A port of 0 means the constructor failed. A poll result other than 1 means the timeout passed
  // with nobody connecting.
  if (port_ == 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return connection_ >= 0;
}

bool PacketFeed::send(const std::string& destination, int packets) {
  std::string lines;
  for (int i = 0; i < packets; ++i) lines += destination + "\n";
  for (std::size_t sent = 0; sent < lines.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE. The loop resends
    // whatever a partial send left over.
    ssize_t n = ::send(connection_, lines.data() + sent, lines.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace qv::test
