#include <malloc.h>

#include "platform/memory.hpp"

namespace qv::platform {

void returnFreedMemory() { _heapmin(); }

}  // namespace qv::platform
