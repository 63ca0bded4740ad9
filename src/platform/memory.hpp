#pragma once
// The process's heap.
namespace qv::platform {

// Hands memory the process has freed back to the operating system. The
// allocator keeps freed pages for reuse, so after tens of thousands of
// forgotten destinations the service would stay large long after the
// traffic has stopped.
void returnFreedMemory();

}  // namespace qv::platform
