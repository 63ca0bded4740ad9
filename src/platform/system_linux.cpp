#include "platform/system.hpp"

namespace qv::platform {

const char* name() { return "linux/amd64"; }

}  // namespace qv::platform
