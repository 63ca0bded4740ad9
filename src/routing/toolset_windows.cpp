// Windows tool set: the system ping, WireGuard for Windows, sc.exe, PowerShell.
// Pure functions of their arguments, so they are tested on every build.
#include "routing/toolset.hpp"

namespace qv::windowsTools {

Argv ping(const std::string& target, const std::string& bind) {
  Argv argv{"ping", "-n", "1", "-w", "1500"};
  if (!bind.empty()) argv.insert(argv.end(), {"-S", bind});
  argv.push_back(target);
  return argv;
}

}  // namespace qv::windowsTools
