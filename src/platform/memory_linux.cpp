#include <malloc.h>

#include "platform/memory.hpp"

namespace qv::platform {

void returnFreedMemory() { malloc_trim(0); }

}  // namespace qv::platform
