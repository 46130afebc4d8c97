// ExactKeyTable: a table from a fixed set of keys to values, built at
// compile time and only read, so any thread may use it: the daemon's one
// way to look up keys that come one by one (annotations read straight from
// a payload, SQL words) without a search and without start-up work.
//
// A key is named by its length and two words read from it with overlapping
// loads: for keys of up to 16 bytes they hold every byte, so keys of one
// length have the same name only when they are equal; longer keys are
// compared in full once their names match. The names are spread over twice
// as many slots as the table may hold, by a multiplier chosen at compile
// time; a slot holds its entry, and a key whose slot is taken goes to the
// next free one. The builder tries multipliers until no key lands away from
// its own slot (small tables) or keeps the one with the shortest runs; a
// lookup walks at most that many slots.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "util/build_stop.h"

namespace gl {

template <class V, size_t MaxKeys = 32>
class ExactKeyTable {
 public:
  struct Entry {
    std::string_view Key;
    V Value;
  };

  // For constant initialization only (a bad table stops the build).
  template <size_t N>
  constexpr explicit ExactKeyTable(const Entry (&entries)[N]) {
    static_assert(N <= MaxKeys, "too many keys for the table");
    Slot named[N];
    for (size_t i = 0; i < N; ++i) {
      const Entry& e = entries[i];
      if (e.Key.empty()) stopBuild("keys must not be empty");
      Name name = nameOf(e.Key);
      named[i] = {name.Head, name.Tail, e.Key.data(), static_cast<uint32_t>(e.Key.size()), e.Value};
    }
    // Multipliers are tried from a fixed odd start: the first that puts every
    // key in its own slot wins, else the one with the shortest longest run.
    // About 4096 placements in all: enough for a table of a few dozen keys
    // to find a perfect multiplier, few for a large one (which has none).
    const size_t tries = N < 512 ? 4096 / (N + 1) : 8;
    uint64_t multiplier = 0xD6E8FEB86659FD93ull;
    size_t best = kSlots + 1;
    for (size_t t = 0; t < tries && best > 1; ++t, multiplier += 2) {
      size_t run = place(named, multiplier);
      if (run < best) {
        best = run;
        multiplier_ = multiplier;
      }
    }
    place(named, multiplier_);
    longestRun_ = best;
  }

  // The value of `key`, or nullptr when the table does not hold it.
  [[gnu::always_inline]] const V* find(std::string_view key) const {
    const size_t size = key.size();
    if (size == 0) return nullptr;
    const Name name = nameOf(key);
    size_t at = slotOf(name, size, multiplier_);
    // Small tables have every key in its own slot: one slot decides.
    const Slot& first = slots_[at];
    if (holds(first, name, key)) return &first.Value;
    if (longestRun_ == 1 || first.Size == 0) return nullptr;
    for (size_t n = 1; n < longestRun_; ++n) {
      const Slot& e = slots_[(at + n) & (kSlots - 1)];
      if (holds(e, name, key)) return &e.Value;
      if (e.Size == 0) return nullptr;
    }
    return nullptr;
  }

  // The most slots a lookup compares (1 when every key has its own).
  constexpr size_t longestRun() const { return longestRun_; }

 private:
  static constexpr size_t kSlots = std::bit_ceil(2 * MaxKeys);

  struct Slot {
    uint64_t Head = 0, Tail = 0;
    const char* Data = nullptr;
    uint32_t Size = 0;  // 0: free (no key is empty)
    V Value{};
  };

  // The two words of a key: bytes 0-7 and the last eight (overlapping) from
  // 8 bytes on; the first four and the last four from 4 bytes on; the
  // first, middle and last byte below.
  struct Name {
    uint64_t Head, Tail;
  };
  [[gnu::always_inline]] static constexpr Name nameOf(std::string_view k) {
    size_t n = k.size();
    const char* p = k.data();
    if (n >= 8) return {load<uint64_t>(p), n > 8 ? load<uint64_t>(p + n - 8) : 0};
    if (n >= 4) return {load<uint32_t>(p) | uint64_t{load<uint32_t>(p + n - 4)} << 32, 0};
    auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    return {byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16, 0};
  }

  [[gnu::always_inline]] static bool holds(const Slot& e, Name name, std::string_view key) {
    return e.Head == name.Head && e.Tail == name.Tail && e.Size == key.size() &&
           (key.size() <= 16 || std::string_view(e.Data, key.size()) == key);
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

  static constexpr size_t slotOf(Name name, size_t size, uint64_t multiplier) {
    constexpr int kShift = 64 - std::countr_zero(kSlots);
    return static_cast<size_t>(((name.Head ^ (name.Tail * 0x9E3779B97F4A7C15ull) ^ size) * multiplier) >> kShift);
  }

  // Fills the slots for `multiplier`; returns the longest run a lookup of a
  // held key walks. A key met twice stops the build.
  template <size_t N>
  constexpr size_t place(const Slot (&named)[N], uint64_t multiplier) {
    slots_ = {};
    size_t longest = 0;
    for (const Slot& e : named) {
      std::string_view key(e.Data, e.Size);
      size_t at = slotOf({e.Head, e.Tail}, e.Size, multiplier), run = 1;
      for (; slots_[at].Size != 0; at = (at + 1) & (kSlots - 1), ++run) {
        if (std::string_view(slots_[at].Data, slots_[at].Size) == key) {
          stopBuild("a key is in the table twice");
        }
      }
      slots_[at] = e;
      if (run > longest) longest = run;
    }
    return longest;
  }

  std::array<Slot, kSlots> slots_{};
  size_t longestRun_ = 0;
  uint64_t multiplier_ = 0;
};

}  // namespace gl
