/*
 * Converts text between UTF-8 and the UTF-16 of Win32 calls, and turns a Win32 error code into
 * UTF-8 text.
 */
#include <windows.h>

#include "platform/wide_windows.hpp"

namespace qv::platform {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // A first call without a buffer returns the UTF-16 length; the second fills a string of exactly
  // that size.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE winhttp = nullptr;
  // WinHTTP's 12xxx codes are looked up in winhttp.dll, but only when that module is already
  // loaded.
  if (code >= 12000 && code < 13000) {
    winhttp = GetModuleHandleW(L"winhttp.dll");
    if (winhttp) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  DWORD n = FormatMessageW(flags, winhttp, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // On failure FormatMessageW returns 0, which leaves text empty so that it becomes "error N"
  // below.
  std::string text = n ? narrow(std::wstring_view(buf, n)) : std::string();
  LocalFree(buf);
  // Strips trailing CR, LF, spaces and full stops: "Access is denied.\r\n" becomes "Access is
  // denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace qv::platform
