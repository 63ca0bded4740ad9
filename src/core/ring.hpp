#pragma once
// A first-in first-out ring that grows by doubling, up to a most, and keeps
// its storage: a busy ring allocates nothing per item, so a producer thread
// never feeds its memory to the consumer's allocations (as a deque's blocks,
// freed on the other side, would), and a long-lived one never churns the heap.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace qv {

template <class T>
class Ring {
 public:
  explicit Ring(std::size_t most = std::numeric_limits<std::size_t>::max()) : most_(most) {}
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Slots the storage holds.
  std::size_t capacity() const { return slots_.size(); }
  // The i-th item from the front.
  T& operator[](std::size_t i) {
    std::size_t j = head_ + i;
    return slots_[j < slots_.size() ? j : j - slots_.size()];
  }
  T& front() { return slots_[head_]; }
  T& back() { return (*this)[size_ - 1]; }
  void pop_front() {
    if (++head_ == slots_.size()) head_ = 0;
    --size_;
  }
  void push_back(T&& item) {
    if (size_ == slots_.size()) moveTo(std::min(most_, std::max<std::size_t>(16, 2 * slots_.size())));
    ++size_;
    back() = std::move(item);
  }
  void push_back(const T& item) { push_back(T(item)); }
  // Gives storage back once at most an eighth of it is used, keeping room
  // for twice what is left.
  void shrink() {
    if (slots_.size() <= 16 || 8 * size_ > slots_.size()) return;
    std::size_t capacity = 16;
    while (capacity < 2 * size_) capacity *= 2;
    moveTo(capacity);
  }

 private:
  void moveTo(std::size_t capacity) {
    std::vector<T> other(capacity);
    for (std::size_t i = 0; i < size_; ++i) other[i] = std::move((*this)[i]);
    slots_ = std::move(other);
    head_ = 0;
  }

  std::size_t most_;
  std::vector<T> slots_;
  std::size_t head_ = 0, size_ = 0;
};

}  // namespace qv
