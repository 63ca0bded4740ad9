#pragma once
#include <string>

#include "core/result.hpp"
#include "store/config.hpp"

namespace qv {

// Registers this device with an invitation (used exactly as given) and stores
// the backend's identifiers. Does nothing for a device already enrolled.
Status enroll(const std::string& invitation, const Config& config);

}  // namespace qv
