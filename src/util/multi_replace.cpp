#include "util/multi_replace.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace gl {

MultiReplacer::MultiReplacer(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {
  needles_.reserve(pairs_.size());
  for (const auto& [needle, replacement] : pairs_) {
    if (needle.empty()) continue;
    if (needles_.emplace(needle, replacement).second) windowBytes_ = std::min(windowBytes_, needle.size());
  }
  // About 16 filter bits per needle keep false hits near 6 %.
  const size_t bits = std::bit_ceil(std::max<size_t>(needles_.size() * 16, 4096));
  filter_.assign(bits / 64, 0);
  filterMask_ = bits - 1;
  for (const auto& [needle, replacement] : needles_) {
    const uint64_t w = window(needle, 0);
    std::vector<uint32_t>& lengths = lengths_[w];
    if (std::find(lengths.begin(), lengths.end(), needle.size()) == lengths.end()) {
      lengths.push_back(static_cast<uint32_t>(needle.size()));
      std::sort(lengths.begin(), lengths.end(), std::greater<>());
    }
    const size_t slot = filterSlot(w);
    filter_[slot / 64] |= uint64_t{1} << (slot % 64);
  }
}

// The windowBytes_ bytes at `at` as one number (at + windowBytes_ <= size).
uint64_t MultiReplacer::window(std::string_view text, size_t at) const {
  uint64_t w = 0;
  if (windowBytes_ == 8) {
    std::memcpy(&w, text.data() + at, 8);  // one load
  } else {
    std::memcpy(&w, text.data() + at, windowBytes_);
  }
  return w;
}

size_t MultiReplacer::filterSlot(uint64_t w) const {
  return static_cast<size_t>((w * 0x9E3779B97F4A7C15ull) >> 32) & filterMask_;
}

std::string MultiReplacer::apply(std::string_view text) const {
  if (needles_.empty() || text.size() < windowBytes_) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // text before this is in `out`
  size_t i = 0;
  const size_t last = text.size() - windowBytes_;
  while (i <= last) {
    const uint64_t w = window(text, i);
    const size_t slot = filterSlot(w);
    size_t matched = 0;
    if (filter_[slot / 64] & (uint64_t{1} << (slot % 64))) {
      if (auto group = lengths_.find(w); group != lengths_.end()) {
        for (uint32_t length : group->second) {
          if (length > text.size() - i) continue;
          if (auto hit = needles_.find(text.substr(i, length)); hit != needles_.end()) {
            out.append(text, copied, i - copied);
            out += hit->second;
            matched = length;
            break;
          }
        }
      }
    }
    if (matched > 0) {
      i += matched;
      copied = i;
    } else {
      ++i;
    }
  }
  out.append(text, copied, std::string_view::npos);
  return out;
}

}  // namespace gl
