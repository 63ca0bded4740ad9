// Stand-ins for the Windows tools that quorvex.exe runs, for the tests that
// run the program itself under Wine (never shipped). One program copied to
// ping.exe, sc.exe, wireguard.exe and powershell.exe; its own file name says
// which tool it is. Every run appends its argument vector as it arrived (the
// program first, UTF-8) as one JSON array per line to the file QV_TOOL_LOG,
// then answers as the real tool would. The system's state lives in files in
// the folder QV_TOOL_STATE:
//   ping        "Reply from TARGET: bytes=32 time=MSms TTL=57", MS from
//               QV_PING_TIMES="KEY=MS,...", where KEY is the source address
//               (-S), else the interface alias of a host route to TARGET,
//               else "direct"; a key without a time gets no reply
//   powershell  New-NetRoute and Remove-NetRoute of a host route: the file
//               route-ADDRESS holds the route's interface alias, read from
//               the command's quoted text as PowerShell reads it
//   sc          query WireGuardTunnel$NAME succeeds when NAME is installed
//               (a file NAME), else fails as sc.exe does for a missing service
//   wireguard   /installtunnelservice PATH installs PATH's tunnel,
//               /uninstalltunnelservice NAME removes it, set succeeds
#include <windows.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/console.hpp"
#include "platform/system.hpp"
#include "platform/wide_windows.hpp"

namespace {

using qv::platform::narrow;
using qv::platform::widen;

std::string variable(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? narrow(std::wstring_view(buf, n)) : std::string();
}

// The file's name without folder and extension, in lower case.
std::string toolName() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring name(self, n);
  name = name.substr(name.find_last_of(L"\\/") + 1);
  name = name.substr(0, name.rfind(L'.'));
  CharLowerW(name.data());
  return narrow(name);
}

// One write per record, appended, one tool at a time: Wine appends by
// writing at the end it found, so two tools writing at once could land on
// the same place and cut each other's line. The lock is a named mutex, which
// is given up even when its holder dies.
bool record(const std::vector<std::string>& args) {
  HANDLE turn = CreateMutexW(nullptr, FALSE, L"Local\\quorvex-tool-log");
  if (!turn) return false;
  WaitForSingleObject(turn, INFINITE);
  HANDLE log = CreateFileW(widen(variable(L"QV_TOOL_LOG")).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  BOOL ok = FALSE;
  std::string line = qv::json::encode(args) + "\n";
  DWORD written = 0;
  if (log != INVALID_HANDLE_VALUE) {
    ok = WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(log);
  }
  ReleaseMutex(turn);
  CloseHandle(turn);
  return ok && written == line.size();
}

std::wstring stateFile(const std::string& name) {
  return widen(variable(L"QV_TOOL_STATE") + "\\" + name);
}

// The tunnel name of a configuration path: its last element without extension.
std::string tunnelOf(const std::string& path) {
  std::string name = path.substr(path.find_last_of("\\/") + 1);
  return name.substr(0, name.rfind('.'));
}

std::string readText(const std::wstring& path) {
  HANDLE f =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "";
  char buf[1024];
  DWORD n = 0;
  if (!ReadFile(f, buf, sizeof buf, &n, nullptr)) n = 0;
  CloseHandle(f);
  return std::string(buf, n);
}

bool writeText(const std::wstring& path, const std::string& text) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(f);
  return ok && n == text.size();
}

int ping(const std::vector<std::string>& args) {
  const std::string& target = args.back();
  std::string source = readText(stateFile("route-" + target));
  if (source.empty()) source = "direct";
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "-S") source = args[i + 1];
  std::string times = "," + variable(L"QV_PING_TIMES") + ",";
  auto at = times.find("," + source + "=");
  qv::platform::writeStdout("\r\nPinging " + target + " with 32 bytes of data:\r\n");
  if (at == std::string::npos) {
    qv::platform::writeStdout("Request timed out.\r\n");
    return 1;
  }
  auto from = at + source.size() + 2;
  std::string ms = times.substr(from, times.find(',', from) - from);
  qv::platform::writeStdout("Reply from " + target + ": bytes=32 time=" + ms + "ms TTL=57\r\n");
  return 0;
}

int sc(const std::vector<std::string>& args) {
  const std::string prefix = "WireGuardTunnel$";
  if (args.size() == 3 && args[1] == "query" && args[2].starts_with(prefix) &&
      GetFileAttributesW(stateFile(args[2].substr(prefix.size())).c_str()) !=
          INVALID_FILE_ATTRIBUTES) {
    qv::platform::writeStdout("\r\nSERVICE_NAME: " + args[2] +
                              "\r\n        STATE              : 4  RUNNING\r\n");
    return 0;
  }
  qv::platform::writeStdout(
      "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
      "The specified service does not exist as an installed service.\r\n\r\n");
  return 1060;
}

// The length in bytes of a PowerShell single quote at `at` (' or U+2018 to
// U+201B in UTF-8), or 0.
std::size_t quoteAt(const std::string& text, std::size_t at) {
  if (at < text.size() && text[at] == '\'') return 1;
  if (at + 2 < text.size() && text.compare(at, 2, "\xE2\x80") == 0 &&
      static_cast<unsigned char>(text[at + 2]) >= 0x98 &&
      static_cast<unsigned char>(text[at + 2]) <= 0x9B)
    return 3;
  return 0;
}

// The single-quoted text after `parameter ` in a command, as PowerShell reads
// it: a quote ends it unless another follows, the two standing for the first.
std::string quotedParameter(const std::string& command, const std::string& parameter) {
  std::size_t at = command.find(parameter + " ");
  if (at == std::string::npos) return "";
  at += parameter.size() + 1;
  std::size_t q = quoteAt(command, at);
  if (q == 0) return "";
  std::string out;
  for (at += q; at < command.size();) {
    if (std::size_t first = quoteAt(command, at)) {
      std::size_t second = quoteAt(command, at + first);
      if (second == 0) break;
      out += command.substr(at, first);
      at += first + second;
    } else {
      out += command[at++];
    }
  }
  return out;
}

int powershell(const std::vector<std::string>& args) {
  const std::string& command = args.back();
  std::string prefix = quotedParameter(command, "-DestinationPrefix");
  if (!prefix.ends_with("/32")) return 0;
  std::wstring route = stateFile("route-" + prefix.substr(0, prefix.size() - 3));
  if (command.starts_with("New-NetRoute "))
    return writeText(route, quotedParameter(command, "-InterfaceAlias")) ? 0 : 1;
  if (command.starts_with("Remove-NetRoute ")) DeleteFileW(route.c_str());
  return 0;
}

int wireguard(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[1] == "/installtunnelservice") {
    HANDLE f = CreateFileW(stateFile(tunnelOf(args[2])).c_str(), GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(f);
    return 0;
  }
  if (args.size() == 3 && args[1] == "/uninstalltunnelservice") {
    DeleteFileW(stateFile(args[2]).c_str());
    return 0;
  }
  return args.size() >= 2 && args[1] == "set" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = qv::platform::programArguments(argc, argv);
  if (!record(args)) return 3;
  std::string tool = toolName();
  if (tool == "ping" && args.size() >= 2) return ping(args);
  if (tool == "sc") return sc(args);
  if (tool == "wireguard") return wireguard(args);
  if (tool == "powershell") return powershell(args);
  return 2;
}
