// TimeList: the start or stop times of a converted span.
//
// Every span parsed from a trace has exactly one start and one stop time, and
// a trace has about a hundred spans: a std::vector would cost two heap
// allocations per span for one number each. The first time is kept inline;
// only a second one moves the list to the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace gl {

class TimeList {
 public:
  TimeList() = default;
  TimeList(std::initializer_list<int64_t> times) { assign(times.begin(), times.end()); }
  TimeList& operator=(std::initializer_list<int64_t> times) {
    assign(times.begin(), times.end());
    return *this;
  }

  void push_back(int64_t t) {
    if (!hasFirst_) [[likely]] {
      first_ = t;
      hasFirst_ = true;
      return;
    }
    spill(t);
  }
  void clear() {
    hasFirst_ = false;
    spill_.clear();
  }

  size_t size() const { return spill_.empty() ? (hasFirst_ ? 1 : 0) : spill_.size(); }
  bool empty() const { return size() == 0; }
  const int64_t* begin() const { return spill_.empty() ? &first_ : spill_.data(); }
  const int64_t* end() const { return begin() + size(); }
  int64_t operator[](size_t i) const { return begin()[i]; }
  int64_t front() const { return *begin(); }

  friend bool operator==(const TimeList& a, const TimeList& b) { return equal(a, b.begin(), b.size()); }
  friend bool operator==(const TimeList& a, const std::vector<int64_t>& b) { return equal(a, b.data(), b.size()); }

 private:
  void assign(const int64_t* from, const int64_t* to) {
    clear();
    for (; from != to; ++from) push_back(*from);
  }
  static bool equal(const TimeList& a, const int64_t* b, size_t n) {
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  // A second or later time: all times move to (or stay in) spill_.
  [[gnu::noinline]] void spill(int64_t t) {
    if (spill_.empty()) spill_.push_back(first_);
    spill_.push_back(t);
  }

  // One time inline (hasFirst_, spill_ empty); two or more all in spill_
  // (hasFirst_ stays true).
  int64_t first_ = 0;
  bool hasFirst_ = false;
  std::vector<int64_t> spill_;
};

}  // namespace gl
