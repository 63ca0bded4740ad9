#pragma once
// Counts every allocation of the program, so that a benchmark can report
// allocations per step. Include from exactly one file of a benchmark program:
// it replaces the global operator new and delete. (They pair malloc with
// free, which GCC cannot see through.)
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::bench {
inline std::atomic<std::uint64_t> allocations{0};
}

void* operator new(std::size_t n) {
  qv::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
