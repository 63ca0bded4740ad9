#pragma once
// Path joining. Both rule sets are pure functions so that both are tested on
// every build; joinPath is the one of the build's own platform.
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/os.hpp"

namespace qv::platform {

// Windows rules: backslashes, either separator accepted, empty parts left out,
// doubled and trailing separators removed, "." and ".." resolved.
std::string joinWindows(std::initializer_list<std::string_view> parts);
// POSIX rules: the same with "/".
std::string joinPosix(std::initializer_list<std::string_view> parts);
// Length of a leading drive ("C:") or share ("\\server\share") name; 0 without one.
std::size_t windowsVolumeLength(std::string_view path);

inline std::string joinPath(std::initializer_list<std::string_view> parts) {
  return kWindows ? joinWindows(parts) : joinPosix(parts);
}

}  // namespace qv::platform
