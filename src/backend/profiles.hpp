#pragma once
#include <string>

#include "core/result.hpp"
#include "store/config.hpp"

namespace qv {

// Downloads the device's WireGuard profiles, writes one tunnel file per
// profile and rewrites the configuration at `configPath` with DIRECT followed
// by one route per profile.
Status connectAndWrite(const std::string& configPath, Config config);

}  // namespace qv
