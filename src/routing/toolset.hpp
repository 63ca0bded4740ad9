#pragma once
// The argument vector of every external command, one tool set per operating
// system. Both sets are plain functions, compiled and tested on every build;
// `tools` names the one of the build's own platform.
//
// Tunnel commands take the tunnel's configuration path and derive the tunnel
// name from it where the tool wants the name. `tunnelInstall` and
// `tunnelUninstall` run between the commands of `tunnelCommandSetup` (in
// order, each only after the one before succeeded) and those of
// `tunnelCommandCleanup` (always, whatever the outcome).
#include <string>
#include <vector>

#include "core/command.hpp"

namespace qv {

namespace windowsTools {
Argv ping(const std::string& target, const std::string& bind);
// Exits 0 exactly when the tunnel's service exists.
Argv tunnelQuery(const std::string& configPath);
Argv tunnelInstall(const std::string& configPath);
Argv tunnelUninstall(const std::string& configPath);
// None: the tunnel manager reads the tunnel file as it is.
std::vector<Argv> tunnelCommandSetup(const std::string& configPath);
std::vector<Argv> tunnelCommandCleanup(const std::string& configPath);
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
// Writes the copy of the tunnel file that wg-quick reads (see toolset_linux.cpp);
// the cleanup removes it.
std::vector<Argv> tunnelCommandSetup(const std::string& configPath);
std::vector<Argv> tunnelCommandCleanup(const std::string& configPath);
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
