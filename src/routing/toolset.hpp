#pragma once
// The argument vector of every external command, one tool set per operating
// system. Both sets are plain functions, compiled and tested on every build;
// `tools` names the one of the build's own platform.
#include <string>

#include "core/command.hpp"

namespace qv {

namespace windowsTools {
Argv ping(const std::string& target, const std::string& bind);
}  // namespace windowsTools

namespace linuxTools {
Argv ping(const std::string& target, const std::string& bind);
}  // namespace linuxTools

#ifdef _WIN32
namespace tools = windowsTools;
#else
namespace tools = linuxTools;
#endif

}  // namespace qv
