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
// Bulk building: fromUnsorted() takes entries in arrival order and keeps the
// last value of a repeated key, the rule of the wire readers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace gl {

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
  static FlatMap fromUnsorted(storage_type entries) {
    FlatMap m;
    m.items_ = std::move(entries);
    m.normalize();
    return m;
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

  V& operator[](std::string_view k) { return try_emplace(std::string(k)).first->second; }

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

  bool operator==(const FlatMap& o) const { return items_ == o.items_; }

 private:
  iterator lowerBound(std::string_view k) {
    return std::lower_bound(items_.begin(), items_.end(), k,
                            [](const value_type& e, std::string_view key) { return e.first < key; });
  }

  // Sorts by key and keeps the last of equal keys (arrival order decides).
  void normalize() {
    if (items_.size() < 2) return;
    // Usual case: the sender already wrote the keys once each, in order.
    auto notAscending = [](const value_type& a, const value_type& b) { return !(a.first < b.first); };
    if (std::adjacent_find(items_.begin(), items_.end(), notAscending) == items_.end()) return;
    std::stable_sort(items_.begin(), items_.end(), strictlyBefore);
    // Within a run of equal keys the last one arrived last: keep it.
    size_t out = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (i + 1 < items_.size() && items_[i + 1].first == items_[i].first) continue;
      if (out != i) items_[out] = std::move(items_[i]);
      ++out;
    }
    items_.resize(out);
  }
  static bool strictlyBefore(const value_type& a, const value_type& b) { return a.first < b.first; }

  storage_type items_;
};

// Text to text: annotations and variables.
using StringMap = FlatMap<std::string>;
// Downstream category to microseconds.
using DownstreamMap = FlatMap<int64_t>;

}  // namespace gl
