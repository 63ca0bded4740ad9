#pragma once
// Files of the data directory: directories 0700, files 0600, and rewrites that
// replace a file atomically (temporary file in the same directory, flushed,
// then renamed over the old one), so that a crash or a full disk never leaves
// a truncated file and a concurrent reader never sees half of one.
#include <string>

#include "core/result.hpp"

namespace qv::platform {

Result<std::string> readFile(const std::string& path);
Status writeFileAtomic(const std::string& path, std::string_view data);
// For a process about to end (a signal, or the service's exit): waits until
// no replacement is between naming its temporary file and the rename, and
// keeps new ones from getting there, so that no copy is left behind.
void holdFileReplacements();
// Creates the directory and any missing parents with mode 0700.
Status makeDirs(const std::string& path);
bool pathExists(const std::string& path);
std::string getEnv(const char* name);

}  // namespace qv::platform
