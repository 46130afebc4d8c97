// HdrHistogram's blocks and the walks over the counts that both histograms
// share. The layout follows the published algorithm: bucket 0 holds
// sub-buckets 0..count-1 at unit resolution; every further bucket holds the
// upper half of its sub-buckets at twice the previous resolution. Walks skip
// blocks that were never allocated as runs of zeros.
#include "aggregate/hdr_histogram.h"

#include <cstring>

namespace gl {

namespace hdr {

int64_t valueAtPercentile(const HdrLayout& layout, std::span<const Count* const> blocks, size_t blockSlots,
                          int64_t total, double q) {
  q = std::min(q, 100.0);
  int64_t wanted = static_cast<int64_t>(q / 100 * static_cast<double>(total) + 0.5);
  if (wanted <= 0) return 0;
  int64_t seen = 0;
  for (size_t b = 0; b < blocks.size() && b * blockSlots < layout.CountsLen; b++) {
    const Count* block = blocks[b];
    if (!block) continue;
    size_t slots = std::min(blockSlots, layout.CountsLen - b * blockSlots);
    for (size_t j = 0; j < slots; j++) {
      seen += block[j];
      if (seen >= wanted) return layout.highestEquivalentValue(b * blockSlots + j);
    }
  }
  return 0;
}

std::vector<int64_t> runLengthCounts(const HdrLayout& layout, std::span<const Count* const> blocks,
                                     size_t blockSlots, int64_t total) {
  std::vector<int64_t> out;
  int64_t seen = 0;
  int64_t zeroRun = 0;  // minus the number of zero slots since the last count
  for (size_t b = 0; b < blocks.size() && b * blockSlots < layout.CountsLen && seen < total; b++) {
    size_t slots = std::min(blockSlots, layout.CountsLen - b * blockSlots);
    const Count* block = blocks[b];
    if (!block) {
      zeroRun -= static_cast<int64_t>(slots);
      continue;
    }
    for (size_t j = 0; j < slots && seen < total; j++) {
      if (block[j] == 0) {
        zeroRun--;
        continue;
      }
      if (zeroRun < 0) {
        out.push_back(zeroRun);
        zeroRun = 0;
      }
      out.push_back(block[j]);
      seen += block[j];
    }
  }
  return out;
}

}  // namespace hdr

HdrHistogram::HdrHistogram(int64_t lowest, int64_t highest, int sigFigs) : layout_(lowest, highest, sigFigs) {
  // Blocks of at least 128 slots, few enough to fit the fixed table.
  blockShift_ = std::max(7, HdrLayout::ceilLog2((layout_.CountsLen + kMaxBlocks - 1) / kMaxBlocks));
  blockMask_ = blockSlots() - 1;
}

HdrHistogram::HdrHistogram(const HdrHistogram& other)
    : layout_(other.layout_), blockShift_(other.blockShift_), blockMask_(other.blockMask_), total_(other.total_) {
  for (size_t b = 0; b < kMaxBlocks; b++) {
    if (other.blocks_[b]) std::memcpy(allocateBlock(b), other.blocks_[b].get(), blockSlots() * sizeof(Count));
  }
}

HdrHistogram& HdrHistogram::operator=(const HdrHistogram& other) {
  if (this != &other) *this = HdrHistogram(other);
  return *this;
}

HdrHistogram::Count* HdrHistogram::allocateBlock(size_t b) {
  blocks_[b] = std::make_unique<Count[]>(blockSlots());  // zeroed
  return blocks_[b].get();
}

std::array<const HdrHistogram::Count*, HdrHistogram::kMaxBlocks> HdrHistogram::blockPointers() const {
  std::array<const Count*, kMaxBlocks> out;
  for (size_t b = 0; b < kMaxBlocks; b++) out[b] = blocks_[b].get();
  return out;
}

void HdrHistogram::reset() {
  for (auto& block : blocks_) {
    if (block) std::memset(block.get(), 0, blockSlots() * sizeof(Count));
  }
  total_ = 0;
}

int64_t HdrHistogram::valueAtPercentile(double q) const {
  return hdr::valueAtPercentile(layout_, blockPointers(), blockSlots(), total_, q);
}

std::vector<int64_t> HdrHistogram::runLengthCounts() const {
  return hdr::runLengthCounts(layout_, blockPointers(), blockSlots(), total_);
}

}  // namespace gl
