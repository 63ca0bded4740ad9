// Standard output and error are UTF-8 bytes written as they are (never the C
// runtime's text mode, which turns \n into \r\n). A real console gets the
// same text as UTF-16, so it shows right whatever the console's code page.
#include <windows.h>

#include <algorithm>

#include "platform/console.hpp"
#include "platform/wide_windows.hpp"

namespace qv::platform {

namespace {
void writeAll(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    std::wstring wide = widen(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD n = 0;
      auto chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384));
      if (!WriteConsoleW(h, rest.data(), chunk, &n, nullptr) || n == 0) return;
      rest.remove_prefix(n);
    }
    return;
  }
  while (!text.empty()) {
    DWORD n = 0;
    auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
    if (!WriteFile(h, text.data(), chunk, &n, nullptr) || n == 0) return;
    text.remove_prefix(n);
  }
}
}  // namespace

void writeStdout(std::string_view text) { writeAll(STD_OUTPUT_HANDLE, text); }
void writeStderr(std::string_view text) { writeAll(STD_ERROR_HANDLE, text); }

}  // namespace qv::platform
