// NameMap<V>: the map of the aggregates from a name (service, transaction,
// error type, ...) to a record, built for the recording path.
//
// Every measurement looks up its service and transaction by name, and with
// thousands of transactions the records are out of cache: a lookup costs
// the cache lines it touches, and most of all the ones it has to wait for
// before it knows the next address. So lookups take a std::string_view (no
// temporary strings), and a compact open-addressing index (one word per
// slot: the entry's address plus a few hash bits) leads straight to the
// entry; other names in the probe sequence are mostly told apart without
// reading their entries. Each entry is one allocation, aligned to a cache
// line, that holds the value and then the name's bytes: the name sits at a
// fixed offset from the entry, so comparing it, reading the value's first
// fields and (for records with inline counts) the histogram line all start
// as soon as the slot is read. Entries never move, so references stay valid
// while other names are added. Iteration is in insertion order; the JSON
// writers sort.
//
// The interface follows std::map where the daemon needs it: find, contains,
// count, operator[], try_emplace, emplace, erase_if, clear, and iteration
// over entries with .first (the name) and .second (the value). A lookup that
// may miss uses get(), which gives nullptr for an absent name; there is no
// throwing at().
// The name is a NameMapKey: a std::string_view of the stored bytes that also
// converts to std::string.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gl {

// A fast inlined hash of short texts, eight bytes at a time.
inline uint64_t nameHash(std::string_view s) {
  static_assert(std::endian::native == std::endian::little, "the tail is read as a little-endian number");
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
    // The last 1-7 bytes as a little-endian number, zero-padded, read with
    // whole loads: a copy of a variable length went byte by byte through
    // the stack and stalled the load that followed it (the value is the
    // same either way). Gain: 1799 -> 1772 instructions per measurement
    // (callgrind, monitor_bench).
    uint64_t chunk;
    if (s.size() >= 8) {
      std::memcpy(&chunk, p + n - 8, 8);  // ends with the string's last byte
      chunk >>= 8 * (8 - n);
    } else if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + n - 4, 4);
      chunk = head | (uint64_t{tail} << (8 * (n - 4)));
    } else {
      auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
      chunk = byte(0) | byte(n / 2) | byte(n - 1);
    }
    h = mix(h ^ chunk) * kMul;
  }
  return h ^ (h >> 29);
}

// The name of a NameMap entry: a view of the bytes stored with the entry,
// valid as long as the entry. It compares like std::string_view and converts
// implicitly to std::string for callers that keep a copy.
class NameMapKey : public std::string_view {
 public:
  using std::string_view::string_view;
  operator std::string() const { return std::string(data(), size()); }
};

template <class V>
class NameMap {
 public:
  struct Entry {
    NameMapKey first;  // the name
    V second;          // the value
  };
  using key_type = std::string;
  using mapped_type = V;
  using value_type = Entry;

 private:
  // One allocation per entry: the name's bytes, then the node, which starts
  // a cache line. The name ends right where the node begins, so it is found
  // from the node's address and the name's length alone and lies in the
  // line just before the node's first line (and mostly on the same page).
  static constexpr std::align_val_t kAlign{64};
  static constexpr size_t kAlignBytes = static_cast<size_t>(kAlign);
  struct Node {
    Entry Item;
    size_t Position;  // index in entries_, for find()
  };
  static const char* nameBefore(const Node* n, size_t size) { return reinterpret_cast<const char*>(n) - size; }
  static size_t nameRoom(size_t size) { return (size + kAlignBytes - 1) / kAlignBytes * kAlignBytes; }

  struct NodeDelete {
    void operator()(Node* n) const {
      char* raw = reinterpret_cast<char*>(n) - nameRoom(n->Item.first.size());
      n->~Node();
      ::operator delete(raw, kAlign);
    }
  };
  using NodePtr = std::unique_ptr<Node, NodeDelete>;
  struct RawDelete {
    void operator()(char* raw) const { ::operator delete(raw, kAlign); }
  };

  template <class... A>
  static NodePtr makeNode(std::string_view name, A&&... args) {
    char* raw = static_cast<char*>(::operator new(nameRoom(name.size()) + sizeof(Node), kAlign));
    char* node = raw + nameRoom(name.size());
    char* bytes = node - name.size();
    if (!name.empty()) std::memcpy(bytes, name.data(), name.size());
    // Frees the allocation should the value's constructor fail.
    std::unique_ptr<char, RawDelete> guard(raw);
    NodePtr made(new (node) Node{Entry{NameMapKey(bytes, name.size()), V(std::forward<A>(args)...)}, 0});
    guard.release();
    return made;
  }

 public:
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
    E& operator*() const { return (*it_)->Item; }
    E* operator->() const { return &(*it_)->Item; }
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
  using Storage = std::vector<NodePtr>;
  using iterator = Iter<Entry, typename Storage::iterator>;
  using const_iterator = Iter<const Entry, typename Storage::const_iterator>;

  NameMap() = default;
  NameMap(std::initializer_list<std::pair<std::string, V>> init) {
    for (const auto& [k, v] : init) try_emplace(k, v);
  }
  NameMap(const NameMap& o) {
    for (const auto& e : o) try_emplace(e.first, e.second);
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
  V* get(std::string_view name) { return get(name, nameHash(name)); }
  const V* get(std::string_view name) const { return const_cast<NameMap*>(this)->get(name); }
  // The same with the name's nameHash() given, for a caller that looks one
  // name up in several maps and hashes it once.
  V* get(std::string_view name, uint64_t hash) {
    Node* n = nodeOf(name, hash);
    return n ? &n->Item.second : nullptr;
  }

  iterator find(std::string_view name) {
    Node* n = nodeOf(name, nameHash(name));
    return n ? iteratorOf(n) : end();
  }
  const_iterator find(std::string_view name) const { return const_cast<NameMap*>(this)->find(name); }
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }


  // Adds the name with a value made from args unless it is present; gives
  // the entry and whether it was added.
  template <class... A>
  std::pair<iterator, bool> try_emplace(std::string_view name, A&&... args) {
    uint64_t h = nameHash(name);
    if (Node* n = nodeOf(name, h)) return {iteratorOf(n), false};
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    NodePtr node = makeNode(name, std::forward<A>(args)...);
    node->Position = entries_.size();
    place(h, node.get());
    entries_.push_back(std::move(node));
    return {iterator(entries_.end() - 1), true};
  }
  std::pair<iterator, bool> emplace(std::string_view name, V value) { return try_emplace(name, std::move(value)); }
  V& operator[](std::string_view name) { return try_emplace(name).first->second; }

  // Removes every entry for which pred(entry) is true; gives how many.
  template <class Pred>
  size_t erase_if(Pred pred) {
    size_t before = entries_.size();
    std::erase_if(entries_, [&](const NodePtr& n) { return pred(n->Item); });
    if (entries_.size() != before) rebuild(slots_.size());
    return before - entries_.size();
  }
  size_t erase(std::string_view name) {
    return erase_if([name](const Entry& e) { return e.first == name; });
  }

 private:
  // One index slot: the node's address with the lowest hash bits in its
  // low bits, which are always zero in the address (nodes are aligned to
  // kAlign). 0 marks a free slot. Other names in the probe sequence are
  // told apart without reading their nodes, except for one in 64.
  using Slot = uintptr_t;
  static constexpr uintptr_t kTagMask = kAlignBytes - 1;
  static_assert(alignof(Node) <= kAlignBytes);

  static Slot slotOf(uint64_t h, Node* node) { return reinterpret_cast<uintptr_t>(node) | (h & kTagMask); }
  static Node* nodeIn(Slot slot) { return reinterpret_cast<Node*>(slot & ~kTagMask); }
  // The slot index uses the upper hash bits, the tag the lowest ones.
  size_t home(uint64_t h) const { return (h >> 6) & mask_; }

  Node* nodeOf(std::string_view name, uint64_t h) const {
    if (slots_.empty()) return nullptr;
    for (size_t s = home(h);; s = (s + 1) & mask_) {
      Slot slot = slots_[s];
      if (slot == 0) return nullptr;
      if ((slot & kTagMask) == (h & kTagMask)) {
        // Where the stored bytes are follows from the node's address and
        // the length sought, so they are read without waiting for the
        // node's first line (and only compared when the lengths agree).
        Node* n = nodeIn(slot);
        if (n->Item.first.size() == name.size() &&
            std::memcmp(nameBefore(n, name.size()), name.data(), name.size()) == 0) {
          return n;
        }
      }
    }
  }

  void place(uint64_t h, Node* node) {
    size_t s = home(h);
    while (slots_[s] != 0) s = (s + 1) & mask_;
    slots_[s] = slotOf(h, node);
  }

  iterator iteratorOf(Node* n) { return iterator(entries_.begin() + static_cast<std::ptrdiff_t>(n->Position)); }

  void grow() { rebuild(slots_.empty() ? 8 : slots_.size() * 2); }

  void rebuild(size_t slotCount) {
    slots_.assign(slotCount, 0);
    mask_ = slotCount - 1;
    for (size_t i = 0; i < entries_.size(); i++) {
      entries_[i]->Position = i;
      place(nameHash(entries_[i]->Item.first), entries_[i].get());
    }
  }

  Storage entries_;
  std::vector<Slot> slots_;  // power-of-two size, at most half full
  size_t mask_ = 0;
};

}  // namespace gl
