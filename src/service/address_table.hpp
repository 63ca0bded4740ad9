#pragma once
// A hash table from IPv4 address (host byte order) to a value, kept in one
// array of slots: a lookup probes neighbouring slots instead of walking
// separately allocated nodes, and a new address allocates nothing until the
// table doubles. It is on the path of every captured packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/memory.hpp"

namespace qv {

template <class V>
class AddressTable {
 public:
  std::size_t size() const { return size_; }
  // Slots the storage holds.
  std::size_t capacity() const { return slots_.size(); }

  V* find(std::uint32_t key) {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  const V* find(std::uint32_t key) const { return const_cast<AddressTable*>(this)->find(key); }
  // Starts loading key's home slot, for a lookup a little later.
  void prefetch(std::uint32_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(key)]);
  }

  // The value of key, made empty if the table had none.
  V& operator[](std::uint32_t key) {
    if (4 * (size_ + 1) > 3 * slots_.size()) rebuild(std::max<std::size_t>(kFewest, 2 * slots_.size()));
    std::size_t i = home(key);
    for (; slots_[i].used; i = (i + 1) & mask_)
      if (slots_[i].key == key) return slots_[i].value;
    slots_[i] = Slot{key, true, V{}};
    ++size_;
    return slots_[i].value;
  }

  // Visits every entry once, in no particular order, and removes those for
  // which drop(key, value) is true. When at most an eighth of the slots stay
  // in use, the storage shrinks, so that a mass expiry gives its memory back;
  // otherwise the entries left are moved up in place, allocating nothing.
  template <class Drop>
  void eraseIf(Drop drop) {
    std::size_t dropped = 0;
    for (Slot& s : slots_)
      if (s.used && drop(s.key, s.value)) {
        s.used = false;
        ++dropped;
      }
    if (dropped == 0) return;
    size_ -= dropped;
    if (8 * size_ <= slots_.size()) {
      std::size_t capacity = kFewest;
      while (2 * size_ > capacity) capacity *= 2;  // half full at most
      rebuild(size_ == 0 ? 0 : capacity);
      return;
    }
    // A probe stops at the first free slot, so the removals may have cut
    // entries off from their home slot. Placed again one after another from
    // a free slot on, each lands at or before where it was.
    std::size_t start = 0;
    while (slots_[start].used) ++start;
    for (std::size_t k = 1; k <= mask_; ++k) {
      Slot& s = slots_[(start + k) & mask_];
      if (!s.used) continue;
      Slot moved = std::move(s);
      s.used = false;
      std::size_t i = home(moved.key);
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i] = std::move(moved);
    }
  }

 private:
  static constexpr std::size_t kFewest = 16;
  struct Slot {
    std::uint32_t key = 0;
    bool used = false;
    V value{};
  };

  // Fibonacci hashing: the top bits of the product spread neighbouring
  // addresses over the table.
  std::size_t home(std::uint32_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void rebuild(std::size_t capacity) {
    Slots old = std::move(slots_);
    slots_ = Slots(capacity);
    mask_ = capacity == 0 ? 0 : capacity - 1;
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c /= 2) --shift_;
    for (Slot& s : old) {
      if (!s.used) continue;
      std::size_t i = home(s.key);
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  using Slots = std::vector<Slot, platform::LargeAllocator<Slot>>;
  Slots slots_;
  std::size_t size_ = 0, mask_ = 0;
  int shift_ = 64;
};

}  // namespace qv
