#pragma once
// Where the program keeps its files: ProgramData joined with "Quorvex".
// The environment is read at every call; nothing is cached.
#include <string>

namespace qv {

std::string dataDir();
std::string defaultConfigPath();

}  // namespace qv
