// Replacing many needles at once: one pass over the text, however many
// needles there are. Log lines that must hide every API key of a payload
// use it; with 20,000 keys a rewrite of the payload per key took minutes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gl {

class MultiReplacer {
 public:
  // Needle and replacement pairs. Empty needles are ignored; of a needle
  // given twice the first replacement counts.
  explicit MultiReplacer(std::vector<std::pair<std::string, std::string>> pairs);

  // `text` with every occurrence of a needle replaced, scanning from the
  // left: where several needles start at one position the longest wins, and
  // the scan goes on after it (a replaced text is never scanned again).
  // Cost: one filter probe per byte, and a hash lookup per needle length
  // only where the first bytes of some needle stand.
  std::string apply(std::string_view text) const;

  bool empty() const { return needles_.empty(); }

 private:
  uint64_t window(std::string_view text, size_t at) const;
  size_t filterSlot(uint64_t window) const;

  std::vector<std::pair<std::string, std::string>> pairs_;
  // Needle -> its replacement.
  std::unordered_map<std::string_view, std::string_view> needles_;
  // The first windowBytes_ bytes of the needles (as a number) -> the
  // lengths of the needles that start with them, longest first.
  std::unordered_map<uint64_t, std::vector<uint32_t>> lengths_;
  size_t windowBytes_ = 8;  // the shortest needle's length, at most 8
  // One bit per hash of a window: most positions of a text end here.
  std::vector<uint64_t> filter_;
  size_t filterMask_ = 0;
};

}  // namespace gl
