/*
 * Gives the Windows platform facts, with the arguments read again from the UTF-16 command line
 * instead of main's ANSI argv.
 */
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/system.hpp"
#include "platform/wide_windows.hpp"

namespace qv::platform {

const char* name() { return "windows/amd64"; }

std::vector<std::string> programArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  // If the wide command line cannot be split, falls back to main's argv as given.
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

SocketOption listenerAddressOption() { return {SOL_SOCKET, SO_EXCLUSIVEADDRUSE}; }

}  // namespace qv::platform
