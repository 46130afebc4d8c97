// NameMap<V>: the map of the aggregates from a name (service, transaction,
// error type, ...) to a record, built for the recording path.
//
// Every measurement looks up its service and transaction by name, so lookups
// take a std::string_view (no temporary strings) and touch little memory: a
// small open-addressing index of (hash tag, entry number) slots finds the
// entry, and only the entry itself and its name are read. Entries are
// allocated one by one and never move, so references stay valid while other
// names are added. Iteration is in insertion order; the JSON writers sort.
//
// The interface follows std::map where the daemon needs it: find, get,
// contains, count, at, operator[], try_emplace, emplace, erase_if, clear,
// and iteration over entries with .first (the name) and .second (the value).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gl {

// A fast inlined hash of short texts, eight bytes at a time.
inline uint64_t nameHash(std::string_view s) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  auto mix = [](uint64_t v) {
    v *= 0xBF58476D1CE4E5B9ull;
    return v ^ (v >> 31);
  };
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = (n + 1) * kMul;
  while (n >= 8) {
    uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    h = mix(h ^ chunk) * kMul;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t chunk = 0;
    std::memcpy(&chunk, p, n);
    h = mix(h ^ chunk) * kMul;
  }
  return h ^ (h >> 29);
}

template <class V>
class NameMap {
 public:
  struct Entry {
    std::string first;  // the name
    V second;           // the value
  };
  using key_type = std::string;
  using mapped_type = V;
  using value_type = Entry;

  template <class E, class Base>
  class Iter {
   public:
    using value_type = E;
    using reference = E&;
    using pointer = E*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    Iter() = default;
    explicit Iter(Base it) : it_(it) {}
    template <class E2, class B2>
    Iter(const Iter<E2, B2>& o) : it_(o.base()) {}
    E& operator*() const { return **it_; }
    E* operator->() const { return it_->get(); }
    Iter& operator++() {
      ++it_;
      return *this;
    }
    Iter operator++(int) { return Iter(it_++); }
    bool operator==(const Iter& o) const { return it_ == o.it_; }
    Base base() const { return it_; }

   private:
    Base it_{};
  };
  using Storage = std::vector<std::unique_ptr<Entry>>;
  using iterator = Iter<Entry, typename Storage::iterator>;
  using const_iterator = Iter<const Entry, typename Storage::const_iterator>;

  NameMap() = default;
  NameMap(std::initializer_list<std::pair<std::string, V>> init) {
    for (const auto& [k, v] : init) try_emplace(k, v);
  }
  NameMap(const NameMap& o) : slots_(o.slots_), mask_(o.mask_) {
    entries_.reserve(o.entries_.size());
    for (const auto& e : o.entries_) entries_.push_back(std::make_unique<Entry>(*e));
  }
  NameMap& operator=(const NameMap& o) {
    if (this != &o) *this = NameMap(o);
    return *this;
  }
  NameMap(NameMap&&) noexcept = default;
  NameMap& operator=(NameMap&&) noexcept = default;

  iterator begin() { return iterator(entries_.begin()); }
  iterator end() { return iterator(entries_.end()); }
  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    slots_.clear();
    mask_ = 0;
  }

  // The value of the name, or nullptr.
  V* get(std::string_view name) {
    size_t i = indexOf(name, nameHash(name));
    return i == kMissing ? nullptr : &entries_[i]->second;
  }
  const V* get(std::string_view name) const { return const_cast<NameMap*>(this)->get(name); }

  iterator find(std::string_view name) {
    size_t i = indexOf(name, nameHash(name));
    return i == kMissing ? end() : iterator(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  const_iterator find(std::string_view name) const { return const_cast<NameMap*>(this)->find(name); }
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }

  V& at(std::string_view name) {
    V* v = get(name);
    if (!v) throw std::out_of_range("NameMap::at: no entry " + std::string(name));
    return *v;
  }
  const V& at(std::string_view name) const { return const_cast<NameMap*>(this)->at(name); }

  // Adds the name with a value made from args unless it is present; gives
  // the entry and whether it was added.
  template <class... A>
  std::pair<iterator, bool> try_emplace(std::string_view name, A&&... args) {
    uint64_t h = nameHash(name);
    size_t i = indexOf(name, h);
    if (i != kMissing) return {iterator(entries_.begin() + static_cast<std::ptrdiff_t>(i)), false};
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    entries_.push_back(std::make_unique<Entry>(Entry{std::string(name), V(std::forward<A>(args)...)}));
    place(h, entries_.size() - 1);
    return {iterator(entries_.end() - 1), true};
  }
  std::pair<iterator, bool> emplace(std::string_view name, V value) { return try_emplace(name, std::move(value)); }
  V& operator[](std::string_view name) { return try_emplace(name).first->second; }

  // Removes every entry for which pred(entry) is true; gives how many.
  template <class Pred>
  size_t erase_if(Pred pred) {
    size_t before = entries_.size();
    std::erase_if(entries_, [&](const std::unique_ptr<Entry>& e) { return pred(*e); });
    if (entries_.size() != before) rebuild(slots_.size());
    return before - entries_.size();
  }
  size_t erase(std::string_view name) {
    return erase_if([name](const Entry& e) { return e.first == name; });
  }

 private:
  // One index slot: the upper hash bits as a quick filter and the entry's
  // position plus one (0 marks a free slot).
  struct Slot {
    uint32_t tag = 0;
    uint32_t entry = 0;
  };
  static constexpr size_t kMissing = SIZE_MAX;

  static uint32_t tagOf(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

  size_t indexOf(std::string_view name, uint64_t h) const {
    if (slots_.empty()) return kMissing;
    for (size_t s = h & mask_;; s = (s + 1) & mask_) {
      const Slot& slot = slots_[s];
      if (slot.entry == 0) return kMissing;
      if (slot.tag == tagOf(h)) {
        const std::string& key = entries_[slot.entry - 1]->first;
        if (key.size() == name.size() && std::memcmp(key.data(), name.data(), name.size()) == 0) {
          return slot.entry - 1;
        }
      }
    }
  }

  void place(uint64_t h, size_t entry) {
    size_t s = h & mask_;
    while (slots_[s].entry != 0) s = (s + 1) & mask_;
    slots_[s] = Slot{tagOf(h), static_cast<uint32_t>(entry + 1)};
  }

  void grow() { rebuild(slots_.empty() ? 8 : slots_.size() * 2); }

  void rebuild(size_t slotCount) {
    slots_.assign(slotCount, Slot{});
    mask_ = slotCount - 1;
    for (size_t i = 0; i < entries_.size(); i++) place(nameHash(entries_[i]->first), i);
  }

  Storage entries_;
  std::vector<Slot> slots_;  // power-of-two size, at most half full
  size_t mask_ = 0;
};

}  // namespace gl
