// Winsock sockets, never inherited by the programs a test starts.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "support/loopback_socket.hpp"

namespace qv::test::sock {

namespace {

// Starts Winsock 2.2 once per process, when the first socket is made; the stored flag only makes
// the lambda run once.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

SOCKET raw(Handle s) { return static_cast<SOCKET>(s); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

SOCKET newSocket() {
  startWinsock();
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

Handle connectLoopback(std::uint16_t port) {
  SOCKET s = newSocket();
  sockaddr_in a = loopback(port);
  if (s != INVALID_SOCKET && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    return static_cast<Handle>(s);
  if (s != INVALID_SOCKET) ::closesocket(s);
  return kNone;
}

Handle listenLoopback(std::uint16_t& port) {
  SOCKET s = newSocket();
  sockaddr_in a = loopback(port);
  int len = sizeof a;
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    return kNone;
  }
  port = ntohs(a.sin_port);
  return static_cast<Handle>(s);
}

Handle accept(Handle listener) {
  SOCKET s = ::accept(raw(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNone;
  // accept takes no creation flags, so inheritance is cleared on each accepted socket here.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Handle>(s);
}

bool sendAll(Handle s, std::string_view data) {
  while (!data.empty()) {
    int n = ::send(raw(s), data.data(), static_cast<int>(data.size()), 0);
    // send may write only part of the data; the loop resumes after it, and an error or zero gives
    // false.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t receive(Handle s, char* buf, std::size_t size) {
  // An error (negative) and end of stream (zero) both come back as 0.
  int n = ::recv(raw(s), buf, static_cast<int>(size), 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void close(Handle s) {
  if (s != kNone) ::closesocket(raw(s));
}

std::optional<Ready> waitReadable(Handle s, Handle also, std::optional<std::chrono::milliseconds> timeout) {
  WSAPOLLFD fds[2] = {{raw(s), POLLRDNORM, 0}, {raw(also), POLLRDNORM, 0}};
  // Without a second handle only one entry is polled, so kNone never reaches WSAPoll.
  int n = WSAPoll(fds, also == kNone ? 1 : 2, timeout ? static_cast<INT>(timeout->count()) : -1);
  if (n <= 0) return std::nullopt;
  // When both are ready, the second handle wins.
  return also != kNone && fds[1].revents ? Ready::Second : Ready::First;
}

// Windows gives no single fixed message for this case, so callers get nullopt.
std::optional<std::string> addressInUseText() { return std::nullopt; }

}  // namespace qv::test::sock
