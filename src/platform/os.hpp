#pragma once
// What the build's operating system decides for the code outside the platform
// layer, asked of the compiler here only: that code tests a value or names the
// tool set, never an OS macro.
namespace qv {

namespace platform {
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif
}  // namespace platform

// The tool set whose commands this build runs (both: routing/toolset.hpp).
namespace windowsTools {}
namespace linuxTools {}
#ifdef _WIN32
namespace tools = windowsTools;
#else
namespace tools = linuxTools;
#endif

}  // namespace qv
