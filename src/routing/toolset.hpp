#pragma once
// The argument vector of every external command, one tool set per operating
// system. Both sets are plain functions, compiled and tested on every build;
// `tools` (platform/os.hpp) names the one of the build's own platform.
//
// Tunnel commands take the tunnel's configuration path and derive the tunnel
// name from it where the tool wants the name. `tunnelInstall` and
// `tunnelUninstall` run between the commands of `tunnelCommandSetup` (in
// order, each only after the one before succeeded) and those of
// `tunnelCommandCleanup` (always, whatever the outcome).
#include <string>
#include <vector>

#include "core/command.hpp"
#include "platform/os.hpp"

namespace qv {

// One tool set, two instances: the same operations, declared once.
namespace windowsTools {
#include "routing/toolset_operations.inc"
// One PowerShell command text, run without profile or prompts.
Argv powershell(const std::string& command);
}  // namespace windowsTools

namespace linuxTools {
#include "routing/toolset_operations.inc"
}  // namespace linuxTools

}  // namespace qv
