// ExactKeyTable: a table from a fixed set of short keys (at most 16 bytes)
// to values, built at compile time, for looking up keys that come one by
// one (annotations read straight from a payload) without a search.
//
// A key of at most 16 bytes is named by its length and two words read from
// it with overlapping loads (together they hold every byte of the key, so
// keys of one length have the same name only when they are equal); a
// multiplier found at compile time spreads the names over 64 slots so that
// no two keys of the table share one. A lookup is a few loads, one
// multiplication and one slot compared in full.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace gl {

template <class V>
class ExactKeyTable {
 public:
  struct Entry {
    std::string_view key;
    V value;
  };

  // For constant initialization only (a bad table stops the build).
  template <size_t N>
  constexpr explicit ExactKeyTable(const Entry (&entries)[N]) {
    static_assert(N <= kSlots / 2, "too many keys for the slots");
    for (size_t i = 0; i < N; ++i) {
      if (entries[i].key.empty() || entries[i].key.size() > 16) throw "keys must have 1 to 16 bytes";
      for (size_t j = 0; j < i; ++j) {
        if (entries[j].key == entries[i].key) throw "a key is in the table twice";
      }
    }
    // The names of the keys are worked out once, then multipliers tried.
    Slot named[N];
    for (size_t i = 0; i < N; ++i) {
      const Entry& e = entries[i];
      Name name = nameOf(e.key);
      named[i] = {name.head, name.tail, e.key.size(), e.value};
    }
    multiplier_ = 0xD6E8FEB86659FD93ull;
    while (!spreads(named, multiplier_)) multiplier_ += 2;
    for (const Slot& n : named) slots_[slotOf(n.head, n.tail, n.size, multiplier_)] = n;
  }

  // The value of `key`, or nullptr when the table does not hold it.
  [[gnu::always_inline]] const V* find(std::string_view key) const {
    size_t size = key.size();
    if (size == 0 || size > 16) return nullptr;
    auto [head, tail] = nameOf(key);
    const Slot& slot = slots_[slotOf(head, tail, size, multiplier_)];
    if (slot.size != size || slot.head != head || slot.tail != tail) return nullptr;
    return &slot.value;
  }

 private:
  static constexpr size_t kSlotBits = 6;
  static constexpr size_t kSlots = size_t{1} << kSlotBits;

  struct Slot {
    uint64_t head = 0, tail = 0;
    size_t size = 0;  // 0: free (no key is empty)
    V value{};
  };

  // The two words of a key of 1 to 16 bytes: bytes 0-7 and the last eight
  // (overlapping) from 8 bytes on; the first four and the last four from 4
  // bytes on; the first, middle and last byte below.
  struct Name {
    uint64_t head, tail;
  };
  [[gnu::always_inline]] static constexpr Name nameOf(std::string_view k) {
    size_t n = k.size();
    const char* p = k.data();
    if (n >= 8) return {load<uint64_t>(p), n > 8 ? load<uint64_t>(p + n - 8) : 0};
    if (n >= 4) return {load<uint32_t>(p) | uint64_t{load<uint32_t>(p + n - 4)} << 32, 0};
    auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    return {byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16, 0};
  }

  // Little-endian loads, also at compile time.
  template <class W>
  [[gnu::always_inline]] static constexpr W load(const char* p) {
    if (std::is_constant_evaluated()) {
      W w = 0;
      for (size_t i = 0; i < sizeof(W); ++i) w |= W{static_cast<unsigned char>(p[i])} << (8 * i);
      return w;
    }
    W w;
    std::memcpy(&w, p, sizeof(W));
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
  }

  static constexpr size_t slotOf(uint64_t head, uint64_t tail, size_t size, uint64_t multiplier) {
    return static_cast<size_t>(((head ^ (tail * 0x9E3779B97F4A7C15ull) ^ size) * multiplier) >> (64 - kSlotBits));
  }

  template <size_t N>
  static constexpr bool spreads(const Slot (&named)[N], uint64_t multiplier) {
    bool used[kSlots] = {};
    for (const Slot& n : named) {
      size_t slot = slotOf(n.head, n.tail, n.size, multiplier);
      if (used[slot]) return false;
      used[slot] = true;
    }
    return true;
  }

  std::array<Slot, kSlots> slots_{};
  uint64_t multiplier_ = 0;
};

}  // namespace gl
