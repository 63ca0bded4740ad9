#pragma once
// Facts about the build's own platform.
#include <string>
#include <vector>

namespace qv::platform {

// "linux/amd64" or "windows/amd64".
const char* name();

// The program's arguments as UTF-8, the program itself first. On Windows they
// come from the UTF-16 command line (main's argv is in the ANSI code page).
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace qv::platform
