#pragma once
// The process's heap.
#include <cstddef>
#include <new>

namespace qv::platform {

// Hands memory the process has freed back to the operating system. The
// allocator keeps freed pages for reuse, so after tens of thousands of
// forgotten destinations the service would stay large long after the
// traffic has stopped.
void returnFreedMemory();

// Storage for one large array that fills as it is used, such as the history
// of a busy capture; aligned to a cache line. Where the system offers it, an
// array of a megabyte or more is backed by huge pages: on a virtual machine,
// the first touch of each 4 KB page was measured to cost 10 µs. freeLarge
// takes the size given to allocateLarge.
void* allocateLarge(std::size_t bytes);
void freeLarge(void* p, std::size_t bytes);

template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocateLarge(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { freeLarge(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const LargeAllocator<U>&) const { return true; }
};

}  // namespace qv::platform
