#pragma once
// The Windows command line of an argument vector, quoted so that
// CommandLineToArgvW (the C runtime's rules) gives back every argument exactly.
// Pure text work, so it is tested on every build.
#include <string>
#include <vector>

namespace qv::platform {

std::string windowsCommandLine(const std::vector<std::string>& argv);

}  // namespace qv::platform
