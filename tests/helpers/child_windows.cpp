// A child program for the Windows runner's tests.
//   qvchild args              prints each argument on a line of its own (UTF-8)
//   qvchild family PIDFILE    starts a grandchild ("qvchild wait"), writes both
//                             process ids into PIDFILE and waits forever
//   qvchild wait              waits forever
#include <windows.h>

#include <string>

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"

int main(int argc, char** argv) {
  auto args = qv::platform::programArguments(argc, argv);
  if (args.size() >= 2 && args[1] == "args") {
    for (std::size_t i = 2; i < args.size(); ++i) qv::platform::writeStdout(args[i] + "\n");
    return 0;
  }
  if (args.size() == 3 && args[1] == "family") {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" wait";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 2;
    // The output first: the file tells the test to cancel.
    qv::platform::writeStdout("family started\n");
    std::string pids = std::to_string(GetCurrentProcessId()) + " " + std::to_string(pi.dwProcessId);
    if (!qv::platform::writeFileAtomic(args[2], pids)) return 3;
  }
  if (args.size() >= 2 && (args[1] == "wait" || args[1] == "family")) {
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(never, INFINITE);
  }
  return 1;
}
