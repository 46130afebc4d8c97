// IdText: the text of a span, parent span or trace identifier.
//
// Every span of a trace carries its own id, its parent's id and the trace's
// id, which the extension writes as 16 and 32 hex digits: just too long for
// the inline buffer of std::string, so as strings they would cost three heap
// blocks per span, mostly only to be dropped again by span parsing. IdText
// keeps texts of up to 32 bytes inline; longer ones (any text is a valid id)
// go to the heap.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace gl {

class IdText {
 public:
  IdText() noexcept = default;
  explicit IdText(std::string_view text) { assign(text); }
  IdText(const IdText& other) { assign(other.view()); }
  IdText(IdText&& other) noexcept { take(other); }
  IdText& operator=(const IdText& other) {
    assign(other.view());
    return *this;
  }
  IdText& operator=(IdText&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }
  IdText& operator=(std::string_view text) {
    assign(text);
    return *this;
  }

  void assign(std::string_view text) {
    if (text.size() <= kInline) {
      // memmove and the heap block freed only afterwards: `text` may be a
      // view of this id itself.
      if (!text.empty()) std::memmove(inline_, text.data(), text.size());
      heap_.reset();
    } else {
      auto block = std::make_unique_for_overwrite<char[]>(text.size());
      std::memcpy(block.get(), text.data(), text.size());
      heap_ = std::move(block);
    }
    size_ = text.size();
  }

  const char* data() const noexcept { return heap_ ? heap_.get() : inline_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const IdText& a, const IdText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const IdText& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  static constexpr size_t kInline = 32;

  // Leaves `other` empty.
  void take(IdText& other) noexcept {
    heap_ = std::move(other.heap_);
    size_ = other.size_;
    if (!heap_ && size_ != 0) std::memcpy(inline_, other.inline_, size_);
    other.size_ = 0;
  }

  std::unique_ptr<char[]> heap_;
  size_t size_ = 0;
  char inline_[kInline];
};

}  // namespace gl
