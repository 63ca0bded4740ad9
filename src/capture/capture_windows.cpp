// Capture on Windows with WinDivert, loaded at run time: two handles (this
// machine's packets, forwarded packets), each in sniff and receive-only
// mode, so the library hands over copies and the traffic never waits on us.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "capture/capture.hpp"
#include "platform/wide_windows.hpp"

namespace qv {

namespace {

using OpenFn = HANDLE (*)(const char* filter, std::int32_t layer, std::int16_t priority, std::uint64_t flags);
using RecvFn = BOOL (*)(HANDLE handle, void* packet, UINT length, UINT* received, void* address);

struct WinDivert {
  OpenFn open = nullptr;
  RecvFn recv = nullptr;
};

Error openError(DWORD code) { return Error{"WinDivertOpen: " + platform::systemErrorText(code)}; }

// The library and both functions, resolved once before the first open. The
// search is limited to the program's own folder and the system folder: the
// service runs as administrator, and a WinDivert.dll planted in the working
// folder or on PATH must not be loaded into it.
Result<WinDivert> library() {
  static const Result<WinDivert> loaded = []() -> Result<WinDivert> {
    HMODULE dll = LoadLibraryExW(L"WinDivert.dll", nullptr,
                                 LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) return openError(GetLastError());
    // Through void (*)(): a function pointer of another type.
    auto open = reinterpret_cast<void (*)()>(GetProcAddress(dll, "WinDivertOpen"));
    if (!open) return openError(GetLastError());
    auto recv = reinterpret_cast<void (*)()>(GetProcAddress(dll, "WinDivertRecv"));
    if (!recv) return openError(GetLastError());
    return WinDivert{reinterpret_cast<OpenFn>(open), reinterpret_cast<RecvFn>(recv)};
  }();
  return loaded;
}

class WinDivertHandle : public CaptureHandle {
 public:
  WinDivertHandle(HANDLE handle, RecvFn recv) : handle_(handle), recv_(recv) {}
  ~WinDivertHandle() override { close(); }

  // Blocks until the next packet: the context is the reader's to test.
  RecvResult receive(const Context&) override {
    UINT received = 0;
    if (!recv_(handle_, packet_.data(), static_cast<UINT>(packet_.size()), &received, address_.data()))
      return std::nullopt;
    head_ = packetHead(std::span(packet_).first(std::min<std::size_t>(received, packet_.size())));
    return std::span(&head_, 1);
  }

  void close() override {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
  RecvFn recv_;
  std::vector<std::uint8_t> packet_ = std::vector<std::uint8_t>(65535);  // the largest IP packet
  PacketHead head_;
  std::array<std::uint8_t, 80> address_{};  // filled by the library, never read
};

}  // namespace

std::span<const CaptureSpec> platformCaptureHandles() { return windowsCapture::handles; }

Result<std::unique_ptr<CaptureHandle>> openCaptureHandle(const CaptureSpec& source) {
  auto lib = library();
  if (!lib) return lib.error();
  std::string filter(source.filter);
  HANDLE h = lib->open(filter.c_str(), source.layer, windowsCapture::kPriority, windowsCapture::kFlags);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return openError(GetLastError());
  return std::unique_ptr<CaptureHandle>(std::make_unique<WinDivertHandle>(h, lib->recv));
}

}  // namespace qv
