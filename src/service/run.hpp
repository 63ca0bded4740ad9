#pragma once
#include <string>

#include "core/result.hpp"

namespace qv {

// The service: loads the configuration, starts capture, the local HTTP
// server and a first status cycle, then runs the loop until a signal (none,
// or "context deadline exceeded" when requests outlived the grace period) or
// a server failure (its error).
Status run(const std::string& configPath);

}  // namespace qv
