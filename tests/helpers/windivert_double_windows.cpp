// A stand-in for WinDivert.dll in tests: the same two functions, fed by the
// test through message-mode named pipes instead of a driver.
//   QV_WINDIVERT_PIPE=NAME  WinDivertOpen of layer L connects to the pipe
//                           NAME-L, sends "layer=L priority=P flags=F filter=…"
//                           as its first message and returns the pipe itself
//                           as the handle (so CloseHandle closes it); each
//                           later message from the test is one packet.
//   QV_WINDIVERT_BURST=ADDR:N  for a test that cannot make a Windows pipe
//                           (one that runs the program from Linux): the
//                           layer-0 handle receives N IPv4 UDP packets to
//                           ADDR, then, like every other handle, waits
//                           forever (an event that is never set, so
//                           CloseHandle closes it).
//   QV_WINDIVERT_FAIL=L     the open of layer L fails with access denied.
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

// The burst: the handle that delivers it and the packets still to come.
std::atomic<bool> bursting{false};
std::atomic<HANDLE> burstHandle{nullptr};
std::atomic<long> burstLeft{0};
unsigned char burstAddress[4];

HANDLE openBurst(const std::string& spec, std::int32_t layer) {
  unsigned a, b, c, d;
  long count;
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bursting = true;
  if (layer == 0 && std::sscanf(spec.c_str(), "%u.%u.%u.%u:%ld", &a, &b, &c, &d, &count) == 5) {
    unsigned char address[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    CopyMemory(burstAddress, address, 4);
    burstLeft = count;
    burstHandle = never;
  }
  return never;
}

}  // namespace

extern "C" __declspec(dllexport) HANDLE WinDivertOpen(const char* filter, std::int32_t layer,
                                                      std::int16_t priority, std::uint64_t flags) {
  if (variable("QV_WINDIVERT_FAIL") == std::to_string(layer)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (std::string burst = variable("QV_WINDIVERT_BURST"); !burst.empty()) return openBurst(burst, layer);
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
  if (bursting) {
    // A minimal IPv4 header (version 4, length 20, protocol UDP) and a UDP one.
    constexpr UINT kSize = 28;
    if (handle != burstHandle || burstLeft.fetch_sub(1) <= 0 || length < kSize) {
      WaitForSingleObject(handle, INFINITE);
      return FALSE;
    }
    auto* p = static_cast<unsigned char*>(packet);
    ZeroMemory(p, kSize);
    p[0] = 0x45;
    p[3] = kSize;
    p[8] = 64;
    p[9] = 17;
    CopyMemory(p + 16, burstAddress, 4);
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
