#pragma once
// Facts about the build's own platform.
namespace qv::platform {

// "linux/amd64" or "windows/amd64".
const char* name();

}  // namespace qv::platform
