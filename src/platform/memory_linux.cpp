#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

#include "platform/memory.hpp"

namespace qv::platform {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// From this size on, an array takes whole huge pages: at most half of the
// last one goes unused.
constexpr std::size_t kHugeFrom = kHugePage / 2;
constexpr std::align_val_t kCacheLine{64};

std::uintptr_t hugeRound(std::uintptr_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
}  // namespace

void returnFreedMemory() { malloc_trim(0); }

void* allocateLarge(std::size_t bytes) {
  if (bytes < kHugeFrom) return ::operator new(bytes, kCacheLine);
  // Mapped with a huge page's worth to spare, then trimmed to start on a
  // huge page boundary: only whole aligned huge pages can back it.
  const std::uintptr_t span = hugeRound(bytes) + kHugePage;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = aligned + hugeRound(bytes);
  if (aligned > start) munmap(mapped, aligned - start);
  if (start + span > end) munmap(reinterpret_cast<void*>(end), start + span - end);
  // Only a hint: without huge pages the array works the same.
  madvise(reinterpret_cast<void*>(aligned), end - aligned, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void freeLarge(void* p, std::size_t bytes) {
  if (bytes < kHugeFrom) {
    ::operator delete(p, kCacheLine);
    return;
  }
  munmap(p, hugeRound(bytes));
}

}  // namespace qv::platform
