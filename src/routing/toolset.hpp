#pragma once
// The argument vector of every external command, one tool set per operating
// system. Both sets are plain functions, compiled and tested on every build;
// `tools` names the one of the build's own platform.
//
// Tunnel commands take the tunnel's configuration path and derive the tunnel
// name from it where the tool wants the name.
#include <string>

#include "core/command.hpp"

namespace qv {

namespace windowsTools {
Argv ping(const std::string& target, const std::string& bind);
// Exits 0 exactly when the tunnel's service exists.
Argv tunnelQuery(const std::string& configPath);
Argv tunnelInstall(const std::string& configPath);
Argv tunnelUninstall(const std::string& configPath);
// Makes the tunnel peer's allowed addresses exactly `list` (comma-joined prefixes).
Argv peerAllowed(const std::string& configPath, const std::string& peerKey,
                 const std::string& list);
// A /32 route to `destination` into the tunnel's interface, in the active store only.
Argv hostRouteAdd(const std::string& destination, const std::string& configPath);
// Removes the destination's /32 route from whichever interface holds it.
Argv hostRouteRemove(const std::string& destination);
// One PowerShell command text, run without profile or prompts.
Argv powershell(const std::string& command);
}  // namespace windowsTools

namespace linuxTools {
Argv ping(const std::string& target, const std::string& bind);
// Exits 0 exactly when the tunnel's interface exists.
Argv tunnelQuery(const std::string& configPath);
Argv tunnelInstall(const std::string& configPath);
Argv tunnelUninstall(const std::string& configPath);
Argv peerAllowed(const std::string& configPath, const std::string& peerKey,
                 const std::string& list);
Argv hostRouteAdd(const std::string& destination, const std::string& configPath);
Argv hostRouteRemove(const std::string& destination);
}  // namespace linuxTools

#ifdef _WIN32
namespace tools = windowsTools;
#else
namespace tools = linuxTools;
#endif

}  // namespace qv
