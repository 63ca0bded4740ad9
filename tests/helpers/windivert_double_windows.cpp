// A stand-in for WinDivert.dll in tests: the same two functions, fed by the
// test through message-mode named pipes instead of a driver.
//   QV_WINDIVERT_PIPE=NAME  WinDivertOpen of layer L connects to the pipe
//                           NAME-L, sends "layer=L priority=P flags=F filter=…"
//                           as its first message and returns the pipe itself
//                           as the handle (so CloseHandle closes it); each
//                           later message from the test is one packet.
//   QV_WINDIVERT_FEED=PORT  for a test that cannot make a Windows pipe (one
//                           that runs the program from Linux): the layer-0
//                           handle connects to 127.0.0.1:PORT, and each line
//                           the test sends there, a dotted IPv4 address, is
//                           one IPv4 UDP packet to it. Once the test closes
//                           the connection that handle, like every other,
//                           waits forever (on an event that is never set, so
//                           CloseHandle closes it).
//   QV_WINDIVERT_FAIL=L     the open of layer L fails with access denied.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string variable(const char* name) {
  char buf[512];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

// The feed: the handle that delivers it, its connection, and what arrived
// on it that is not yet a whole line. Only that handle's reader uses them.
std::atomic<bool> feeding{false};
std::atomic<HANDLE> feedHandle{nullptr};
SOCKET feed = INVALID_SOCKET;
std::string pending;

HANDLE openFeed(const std::string& port, std::int32_t layer) {
  feeding = true;
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (layer != 0) return never;
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(std::stoi(port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  feed = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (feed == INVALID_SOCKET || connect(feed, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    SetLastError(ERROR_CONNECTION_REFUSED);
    CloseHandle(never);
    return INVALID_HANDLE_VALUE;
  }
  feedHandle = never;
  return never;
}

// The next address the test sent; false once it closed the connection.
bool nextAddress(unsigned char address[4]) {
  for (;;) {
    if (auto end = pending.find('\n'); end != std::string::npos) {
      unsigned a, b, c, d;
      bool read = std::sscanf(pending.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4;
      pending.erase(0, end + 1);
      if (!read) continue;
      for (unsigned v : {a, b, c, d}) *address++ = static_cast<unsigned char>(v);
      return true;
    }
    char buf[4096];
    int n = recv(feed, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" __declspec(dllexport) HANDLE WinDivertOpen(const char* filter, std::int32_t layer,
                                                      std::int16_t priority, std::uint64_t flags) {
  if (variable("QV_WINDIVERT_FAIL") == std::to_string(layer)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (std::string port = variable("QV_WINDIVERT_FEED"); !port.empty()) return openFeed(port, layer);
  std::string pipe = variable("QV_WINDIVERT_PIPE");
  if (pipe.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  pipe += "-" + std::to_string(layer);
  HANDLE h = CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
  std::string seen = "layer=" + std::to_string(layer) + " priority=" + std::to_string(priority) +
                     " flags=" + std::to_string(flags) + " filter=" + filter;
  DWORD written = 0;
  WriteFile(h, seen.data(), static_cast<DWORD>(seen.size()), &written, nullptr);
  return h;
}

extern "C" __declspec(dllexport) BOOL WinDivertRecv(HANDLE handle, void* packet, UINT length, UINT* received,
                                                    void* address) {
  if (feeding) {
    // A minimal IPv4 header (version 4, length 20, protocol UDP) and a UDP one.
    constexpr UINT kSize = 28;
    unsigned char to[4];
    if (handle != feedHandle || length < kSize || !nextAddress(to)) {
      WaitForSingleObject(handle, INFINITE);
      return FALSE;
    }
    auto* p = static_cast<unsigned char*>(packet);
    ZeroMemory(p, kSize);
    p[0] = 0x45;
    p[3] = kSize;
    p[8] = 64;
    p[9] = 17;
    CopyMemory(p + 16, to, 4);
    *received = kSize;
  } else {
    DWORD n = 0;
    if (!ReadFile(handle, packet, length, &n, nullptr)) return FALSE;
    *received = n;
  }
  // The real library fills its address record; a reader must not rely on it.
  if (address) FillMemory(address, 80, 0xAB);
  return TRUE;
}
