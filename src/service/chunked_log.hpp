#pragma once
// A first-in first-out log of plain records in chunks of 2 MB. It grows
// without copying what it holds, and the chunk emptied at the front is kept
// for the back: a log that stays busy touches no new memory, and one that
// fills for the first time touches each page once. On the machines measured,
// first touches were most of what a growing history cost.
#include <cstddef>
#include <type_traits>
#include <utility>

#include "core/ring.hpp"
#include "platform/memory.hpp"

namespace qv {

template <class T>
class ChunkedLog {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  static constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
  static constexpr std::size_t kPerChunk = kChunkBytes / sizeof(T);

  ChunkedLog() = default;
  ChunkedLog(const ChunkedLog&) = delete;
  ChunkedLog& operator=(const ChunkedLog&) = delete;
  ~ChunkedLog() {
    freeChunks();
    keepSpare(nullptr);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Chunks held, the spare among them.
  std::size_t chunks() const { return chunks_.size() + (spare_ ? 1 : 0); }

  // The i-th record from the front.
  T& operator[](std::size_t i) {
    const std::size_t j = head_ + i;
    return chunks_[j / kPerChunk][j % kPerChunk];
  }
  T& front() { return chunks_.front()[head_]; }

  void push_back(const T& item) {
    const std::size_t j = head_ + size_;
    if (j == chunks_.size() * kPerChunk)
      chunks_.push_back(spare_ ? std::exchange(spare_, nullptr)
                               : static_cast<T*>(platform::allocateLarge(kChunkBytes)));
    (*this)[size_++] = item;
  }

  void pop_front() {
    --size_;
    if (++head_ < kPerChunk) return;
    keepSpare(chunks_.front());
    chunks_.pop_front();
    head_ = 0;
  }

  // Gives back what a quiet log does not need: the spare, unless the log
  // holds a chunk's worth, and every chunk of an empty log.
  void shrink() {
    if (size_ < kPerChunk) keepSpare(nullptr);
    if (size_ == 0) freeChunks();
  }

 private:
  // Gives back every chunk in use: the log is empty, or going away.
  void freeChunks() {
    for (; !chunks_.empty(); chunks_.pop_front()) platform::freeLarge(chunks_.front(), kChunkBytes);
    head_ = 0;
  }

  // Keeps `chunk` as the spare, giving back the one kept before.
  void keepSpare(T* chunk) {
    if (spare_) platform::freeLarge(spare_, kChunkBytes);
    spare_ = chunk;
  }

  Ring<T*> chunks_;
  T* spare_ = nullptr;
  std::size_t head_ = 0;  // where the front is in the first chunk
  std::size_t size_ = 0;
};

}  // namespace qv
