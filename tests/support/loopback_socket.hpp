#pragma once
// Loopback TCP sockets: the operating system's part of the test HTTP client
// and server (loopback_socket_linux.cpp, loopback_socket_windows.cpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::test::sock {

using Handle = std::intptr_t;  // a file descriptor or a SOCKET
inline constexpr Handle kNone = -1;

// Connects to 127.0.0.1:port; kNone when nothing accepts.
Handle connectLoopback(std::uint16_t port);
// Listens on 127.0.0.1 (port 0: any free one) and sets `port` to the bound one.
Handle listenLoopback(std::uint16_t& port);
Handle accept(Handle listener);
bool sendAll(Handle s, std::string_view data);
// Bytes received (at most `size`), 0 at the end of the stream or on an error.
std::size_t receive(Handle s, char* buf, std::size_t size);
void close(Handle s);

// Waits until `s` is readable (or has a pending connection) or `also` is;
// returns which one is, nullopt after the timeout (none: no limit).
enum class Ready { First, Second };
std::optional<Ready> waitReadable(Handle s, Handle also,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The system's text for binding a port another socket listens on, where it
// is always the same: Windows says "address in use" or "access denied"
// depending on how the other socket was bound (Wine says the latter).
std::optional<std::string> addressInUseText();

}  // namespace qv::test::sock
