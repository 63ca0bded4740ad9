#pragma once
// Timestamps: RFC 3339, UTC, whole seconds, zone written as Z.
#include <chrono>
#include <string>

namespace qv {

std::string rfc3339(std::chrono::system_clock::time_point t);
inline std::string nowRFC3339() { return rfc3339(std::chrono::system_clock::now()); }

}  // namespace qv
