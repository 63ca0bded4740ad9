// Windows tool set: the system ping, WireGuard for Windows, sc.exe, PowerShell.
// Plain functions that only build argument vectors (the WireGuard executable
// is looked up afresh at each call), so they are tested on every build.
#include "routing/toolset.hpp"

#include <string_view>

#include "routing/tunnel.hpp"

namespace qv::windowsTools {

namespace {

// PowerShell single-quoted text. PowerShell ends such text at any of the
// quote characters ' U+2018 U+2019 U+201A U+201B and reads each of them
// doubled as one literal quote, so every one is doubled: a tunnel name comes
// from a profile id chosen by the backend and must not end the text early.
std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      std::string_view quote = text.substr(i, 3);  // UTF-8 of U+2018 to U+201B
      out.append(quote).append(quote);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out + "'";
}

}  // namespace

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

std::vector<Argv> tunnelCommandSetup(const std::string&) {
  return {};
}

std::vector<Argv> tunnelCommandCleanup(const std::string&) {
  return {};
}

Argv peerAllowed(const std::string& configPath, const std::string& peerKey,
                 const std::string& list) {
  return {wireguardCommand(), "set", tunnelName(configPath), "peer", peerKey, "allowed-ips", list};
}

// Destinations are dotted-decimal texts from capture and go in as they are;
// the tunnel name is the interface alias.
Argv hostRouteAdd(const std::string& destination, const std::string& configPath) {
  return powershell(
      "New-NetRoute -DestinationPrefix '" + destination + "/32' -InterfaceAlias " +
      singleQuoted(tunnelName(configPath)) +
      " -NextHop 0.0.0.0 -RouteMetric 1 -PolicyStore ActiveStore -ErrorAction Stop | Out-Null");
}

Argv hostRouteRemove(const std::string& destination) {
  return powershell("Remove-NetRoute -DestinationPrefix '" + destination +
                    "/32' -PolicyStore ActiveStore -Confirm:$false -ErrorAction SilentlyContinue");
}

Argv powershell(const std::string& command) {
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
          "-Command",       command};
}

}  // namespace qv::windowsTools
