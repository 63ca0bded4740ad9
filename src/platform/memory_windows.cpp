#include <malloc.h>

#include "platform/memory.hpp"

namespace qv::platform {

void returnFreedMemory() { _heapmin(); }

// Large pages on Windows need a privilege the service does not hold: the
// ordinary heap serves, aligned to a cache line.
constexpr std::align_val_t kCacheLine{64};
void* allocateLarge(std::size_t bytes) { return ::operator new(bytes, kCacheLine); }
void freeLarge(void* p, std::size_t) { ::operator delete(p, kCacheLine); }

}  // namespace qv::platform
