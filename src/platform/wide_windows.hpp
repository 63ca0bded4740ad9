#pragma once
// UTF-8 text of ours against the UTF-16 of the Win32 API, and the system's
// wording of an error code.
#include <string>
#include <string_view>

namespace qv::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's message for a Win32 error code, or "error N" when it has none
// (Wine has no texts for WinHTTP's 12xxx codes).
std::string systemErrorText(unsigned long code);

}  // namespace qv::platform
