// Windows tool set: the system ping, WireGuard for Windows, sc.exe, PowerShell.
// Plain functions that only build argument vectors (the WireGuard executable
// is looked up afresh at each call), so they are tested on every build.
#include "routing/toolset.hpp"

#include "routing/tunnel.hpp"

namespace qv::windowsTools {

Argv ping(const std::string& target, const std::string& bind) {
  Argv argv{"ping", "-n", "1", "-w", "1500"};
  if (!bind.empty()) argv.insert(argv.end(), {"-S", bind});
  argv.push_back(target);
  return argv;
}

// The tunnel manager names each tunnel's service after the tunnel.
Argv tunnelQuery(const std::string& configPath) {
  return {"sc.exe", "query", "WireGuardTunnel$" + tunnelName(configPath)};
}

Argv tunnelInstall(const std::string& configPath) {
  return {wireguardCommand(), "/installtunnelservice", configPath};
}

Argv tunnelUninstall(const std::string& configPath) {
  return {wireguardCommand(), "/uninstalltunnelservice", tunnelName(configPath)};
}

}  // namespace qv::windowsTools
