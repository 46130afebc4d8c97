// FlatMap<V>: a map from text to V kept as one sorted vector of pairs.
//
// Span annotations, call graphs and downstream times are small maps that are
// built once per request, read a few times and written out sorted. A sorted
// vector needs one allocation for the whole map instead of one per entry, and
// iterating it gives the ascending key order the JSON writers want.
//
// The interface follows std::map where it matters (find, contains,
// operator[], insert_or_assign, try_emplace, erase, iteration over pairs with
// .first/.second). Iterators are invalidated by every insertion and erasure.
// Do not change `first` through an iterator: the order would break.
//
// Bulk building: fromUnsorted() and assignUnsorted() take entries in arrival
// order and keep the last value of a repeated key, the rule of the wire
// readers. The entries are ordered by key first, and only then each entry
// that is kept is moved or made in its place, once.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace gl {

// The first eight bytes of a key as a big-endian number, zero-padded: it
// orders keys like the text itself, so most comparisons are of two numbers.
// Short keys are read with two overlapping loads instead of byte by byte.
[[gnu::always_inline]] constexpr uint64_t keyPrefix(std::string_view k) {
  size_t n = k.size();
  if (std::is_constant_evaluated()) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < n ? static_cast<unsigned char>(k[i]) : 0u);
    return v;
  }
  auto big = [](auto x) {
    if constexpr (std::endian::native == std::endian::little) x = std::byteswap(x);
    return x;
  };
  const char* p = k.data();
  if (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return big(v);
  }
  if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return (uint64_t{big(head)} << 32) | (uint64_t{big(tail)} << (64 - 8 * n));
  }
  if (n == 0) return 0;
  auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])} << (56 - 8 * i); };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

// Text order of two keys (<0, 0, >0): the prefix numbers first, in line;
// only keys that agree in their first eight bytes and are both longer go on
// to memcmp. Keys are short and mostly share a beginning such as "http." or
// "gl.", so a call to memcmp for each would cost more than the comparison.
[[gnu::always_inline]] inline int compareKeys(std::string_view a, std::string_view b) {
  uint64_t x = keyPrefix(a), y = keyPrefix(b);
  if (x != y) return x < y ? -1 : 1;
  if (a.size() > 8 && b.size() > 8) [[unlikely]] {
    return a.substr(8).compare(b.substr(8));
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// a == b for keys (see compareKeys).
[[gnu::always_inline]] inline bool equalKeys(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || keyPrefix(a) != keyPrefix(b)) return false;
  return a.size() <= 8 || std::memcmp(a.data() + 8, b.data() + 8, a.size() - 8) == 0;
}

template <class V>
class FlatMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<std::string, V>;
  using storage_type = std::vector<value_type>;
  using iterator = typename storage_type::iterator;
  using const_iterator = typename storage_type::const_iterator;
  using size_type = size_t;

  FlatMap() = default;
  FlatMap(std::initializer_list<value_type> init) : FlatMap(fromUnsorted(storage_type(init))) {}

  // Builds a map from entries in any order; of equal keys the later wins.
  // The entries are moved out of `entries` (a scratch vector the caller may
  // reuse); the map gets storage of exactly the size it needs.
  static FlatMap fromUnsorted(storage_type& entries) {
    FlatMap m;
    m.assignUnsorted(entries);
    return m;
  }
  static FlatMap fromUnsorted(storage_type&& entries) { return fromUnsorted(entries); }

  // The same into this map, replacing what it held.
  void assignUnsorted(storage_type& entries) {
    assignOrdered(
        entries.size(), [&](size_t i) -> std::string_view { return entries[i].first; },
        [&](size_t i) { items_.push_back(std::move(entries[i])); });
  }

  // The same for n entries that are not made yet: keyAt(i) and valueAt(i)
  // give the key text and what the value is made from. Only the entries
  // that are kept are made, each straight in its place; a reader passes
  // views of its input, so no string is made twice.
  template <class KeyAt, class ValueAt>
  void assignUnsorted(size_t n, KeyAt keyAt, ValueAt valueAt) {
    assignOrdered(n, keyAt, [&](size_t i) {
      items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(keyAt(i)), std::forward_as_tuple(valueAt(i)));
    });
  }

  // The same for n entries whose keys are already in strictly ascending
  // order (a caller that takes them from a sorted table): nothing is
  // compared.
  template <class KeyAt, class ValueAt>
  void assignSorted(size_t n, KeyAt keyAt, ValueAt valueAt) {
    items_.clear();
    items_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(keyAt(i)), std::forward_as_tuple(valueAt(i)));
    }
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const_iterator cbegin() const { return items_.begin(); }
  const_iterator cend() const { return items_.end(); }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  void reserve(size_t n) { items_.reserve(n); }

  iterator find(std::string_view k) {
    auto it = lowerBound(k);
    return it != items_.end() && it->first == k ? it : items_.end();
  }
  const_iterator find(std::string_view k) const {
    auto it = const_cast<FlatMap*>(this)->lowerBound(k);
    return it != items_.end() && it->first == k ? const_iterator(it) : items_.end();
  }
  bool contains(std::string_view k) const { return find(k) != end(); }
  // The first entry whose key is not less than k.
  const_iterator lower_bound(std::string_view k) const { return const_cast<FlatMap*>(this)->lowerBound(k); }
  size_t count(std::string_view k) const { return contains(k) ? 1 : 0; }

  // The value of k, or nullptr.
  V* get(std::string_view k) {
    auto it = find(k);
    return it == end() ? nullptr : &it->second;
  }
  const V* get(std::string_view k) const {
    auto it = find(k);
    return it == end() ? nullptr : &it->second;
  }

  V& operator[](std::string_view k) {
    auto it = lowerBound(k);
    if (it == items_.end() || it->first != k) {
      it = items_.emplace(it, std::piecewise_construct, std::forward_as_tuple(k), std::forward_as_tuple());
    }
    return it->second;
  }

  // As std::map::emplace: an existing key keeps its value.
  template <class U>
  std::pair<iterator, bool> emplace(std::string k, U&& v) {
    return try_emplace(std::move(k), std::forward<U>(v));
  }

  template <class... A>
  std::pair<iterator, bool> try_emplace(std::string k, A&&... args) {
    auto it = lowerBound(k);
    if (it != items_.end() && it->first == k) return {it, false};
    it = items_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::move(k)),
                        std::forward_as_tuple(std::forward<A>(args)...));
    return {it, true};
  }

  template <class U>
  std::pair<iterator, bool> insert_or_assign(std::string k, U&& v) {
    auto it = lowerBound(k);
    if (it != items_.end() && it->first == k) {
      it->second = std::forward<U>(v);
      return {it, false};
    }
    it = items_.emplace(it, std::move(k), std::forward<U>(v));
    return {it, true};
  }

  size_t erase(std::string_view k) {
    auto it = find(k);
    if (it == end()) return 0;
    items_.erase(it);
    return 1;
  }
  iterator erase(const_iterator it) { return items_.erase(it); }
  // Removes the entries for which pred(entry) holds; how many went.
  template <class Pred>
  size_t eraseIf(Pred pred) {
    return std::erase_if(items_, pred);
  }

  bool operator==(const FlatMap& o) const { return items_ == o.items_; }

 private:
  iterator lowerBound(std::string_view k) {
    return std::lower_bound(items_.begin(), items_.end(), k,
                            [](const value_type& e, std::string_view key) { return keyLess(e.first, key); });
  }

  // a < b as the text order; keys that differ in their first byte (most of
  // them, in a search) are told apart without a call to memcmp.
  static bool keyLess(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
  }

  // Takes the n entries whose keys are keyAt(0..n-1) in ascending key
  // order with take(i), of equal keys only the last.
  template <class KeyAt, class Take>
  void assignOrdered(size_t n, KeyAt keyAt, Take take) {
    items_.clear();
    items_.reserve(n);
    if (n == 1) {
      take(0);
    } else if (n <= kSmall) {
      Ref refs[kSmall];
      sortSmall(refs, n, keyAt);
      takeInOrder(refs, n, keyAt, take);
    } else {
      std::vector<Ref> refs(n);
      sortLarge(refs, keyAt);
      takeInOrder(refs, n, keyAt, take);
    }
  }

  struct Ref {
    uint64_t Prefix;
    uint32_t Index;
  };

  // Takes the entries in key order; of equal keys only the last one.
  template <class Refs, class KeyAt, class Take>
  static void takeInOrder(const Refs& refs, size_t n, KeyAt& keyAt, Take& take) {
    for (size_t k = 0; k < n; ++k) {
      const Ref& r = refs[k];
      if (k + 1 < n && refs[k + 1].Prefix == r.Prefix && equalKeys(keyAt(refs[k + 1].Index), keyAt(r.Index))) continue;
      take(r.Index);
    }
  }

  // Few entries (a span's annotations): insertion sort of references on the
  // stack; ties keep arrival order, so the last of equal keys comes last.
  //
  // A producer writes a kind of map with the same keys in the same order
  // every time (the root annotations of each request), so the order that
  // sorted the last small map this thread built at the same place (each
  // caller's KeyAt is a type of its own) is tried first. It is taken when it
  // puts the prefix numbers in strictly ascending order, which also means
  // that no key repeats: n-1 comparisons that go the same way each time,
  // where sorting anew moves about n²/4 entries with a mispredicted branch
  // for each one.
  template <class KeyAt>
  static void sortSmall(Ref* refs, size_t n, KeyAt& keyAt) {
    for (size_t i = 0; i < n; ++i) refs[i] = {keyPrefix(keyAt(i)), static_cast<uint32_t>(i)};
    thread_local LastOrder last;
    if (last.Count == n) {
      Ref ordered[kSmall];
      ordered[0] = refs[last.Index[0]];
      size_t k = 1;
      for (; k < n; ++k) {
        ordered[k] = refs[last.Index[k]];
        if (ordered[k - 1].Prefix >= ordered[k].Prefix) break;
      }
      if (k == n) {
        std::copy_n(ordered, n, refs);
        return;
      }
    }
    auto before = [&](const Ref& a, const Ref& b) {
      if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
      int c = compareKeys(keyAt(a.Index), keyAt(b.Index));
      return c != 0 ? c < 0 : a.Index < b.Index;
    };
    for (size_t i = 1; i < n; ++i) {
      Ref moving = refs[i];
      size_t j = i;
      while (j > 0 && before(moving, refs[j - 1])) {
        refs[j] = refs[j - 1];
        --j;
      }
      refs[j] = moving;
    }
    last.Count = n;
    for (size_t k = 0; k < n; ++k) last.Index[k] = refs[k].Index;
  }

  template <class KeyAt>
  static void sortLarge(std::vector<Ref>& refs, KeyAt& keyAt) {
    for (size_t i = 0; i < refs.size(); ++i) refs[i] = {keyPrefix(keyAt(i)), static_cast<uint32_t>(i)};
    std::stable_sort(refs.begin(), refs.end(), [&](const Ref& a, const Ref& b) {
      if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
      return compareKeys(keyAt(a.Index), keyAt(b.Index)) < 0;
    });
  }

  static constexpr size_t kSmall = 48;

  struct LastOrder {
    size_t Count = 0;
    uint32_t Index[kSmall];
  };

  storage_type items_;
};

// Text to text: annotations and variables.
using StringMap = FlatMap<std::string>;
// Downstream category to microseconds.
using DownstreamMap = FlatMap<int64_t>;

}  // namespace gl
