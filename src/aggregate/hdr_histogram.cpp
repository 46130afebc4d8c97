// HdrHistogram set-up, slot values and the walks over the counts. The layout
// follows the published algorithm: bucket 0 holds sub-buckets 0..count-1 at
// unit resolution; every further bucket holds the upper half of its
// sub-buckets at twice the previous resolution. Walks skip blocks that were
// never allocated as runs of zeros.
#include "aggregate/hdr_histogram.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gl {

namespace {

int floorLog2(uint64_t v) { return 63 - __builtin_clzll(v); }
int ceilLog2(uint64_t v) { return v <= 1 ? 0 : floorLog2(v - 1) + 1; }

}  // namespace

HdrHistogram::HdrHistogram(int64_t lowest, int64_t highest, int sigFigs)
    : lowest_(std::max<int64_t>(lowest, 1)),
      highest_(std::max(highest, 2 * std::max<int64_t>(lowest, 1))),
      sigFigs_(std::clamp(sigFigs, 1, 5)) {
  // The smallest power of two that gives single-unit resolution for
  // 2 * 10^sigFigs values.
  int64_t singleUnitRange = 2;
  for (int i = 0; i < sigFigs_; i++) singleUnitRange *= 10;
  int subBucketCountMagnitude = static_cast<int>(std::ceil(std::log2(static_cast<double>(singleUnitRange))));
  subBucketHalfCountMagnitude_ = std::max(subBucketCountMagnitude, 1) - 1;
  unitMagnitude_ = floorLog2(static_cast<uint64_t>(lowest_));
  uint64_t subBucketCount = uint64_t{1} << (subBucketHalfCountMagnitude_ + 1);
  subBucketHalfCount_ = subBucketCount / 2;
  subBucketMask_ = (subBucketCount - 1) << unitMagnitude_;
  leadingBitShift_ = unitMagnitude_ + subBucketHalfCountMagnitude_ + 1;

  // Buckets needed until the first untrackable value exceeds `highest`.
  uint64_t smallestUntrackable = subBucketCount << unitMagnitude_;
  size_t buckets = 1;
  while (smallestUntrackable <= static_cast<uint64_t>(highest_)) {
    smallestUntrackable <<= 1;
    buckets++;
  }
  countsLen_ = (buckets + 1) * subBucketHalfCount_;
  maxValue_ = static_cast<uint64_t>(highestEquivalentValue(countsLen_ - 1));

  // Blocks of at least 128 slots, few enough to fit the fixed table.
  blockShift_ = std::max(7, ceilLog2((countsLen_ + kMaxBlocks - 1) / kMaxBlocks));
  blockMask_ = blockSlots() - 1;
}

HdrHistogram::HdrHistogram(const HdrHistogram& other)
    : maxValue_(other.maxValue_),
      subBucketMask_(other.subBucketMask_),
      leadingBitShift_(other.leadingBitShift_),
      unitMagnitude_(other.unitMagnitude_),
      subBucketHalfCountMagnitude_(other.subBucketHalfCountMagnitude_),
      blockShift_(other.blockShift_),
      subBucketHalfCount_(other.subBucketHalfCount_),
      blockMask_(other.blockMask_),
      total_(other.total_),
      lowest_(other.lowest_),
      highest_(other.highest_),
      countsLen_(other.countsLen_),
      sigFigs_(other.sigFigs_) {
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

void HdrHistogram::reset() {
  for (auto& block : blocks_) {
    if (block) std::memset(block.get(), 0, blockSlots() * sizeof(Count));
  }
  total_ = 0;
}

int64_t HdrHistogram::lowestEquivalentValue(size_t i) const {
  int bucket = static_cast<int>(i >> subBucketHalfCountMagnitude_) - 1;
  size_t subBucket = (i & (subBucketHalfCount_ - 1)) + subBucketHalfCount_;
  if (bucket < 0) {
    subBucket -= subBucketHalfCount_;
    bucket = 0;
  }
  return static_cast<int64_t>(subBucket) << (bucket + unitMagnitude_);
}

int64_t HdrHistogram::highestEquivalentValue(size_t i) const {
  int bucket = std::max(static_cast<int>(i >> subBucketHalfCountMagnitude_) - 1, 0);
  int64_t rangeSize = int64_t{1} << (bucket + unitMagnitude_);
  return lowestEquivalentValue(i) + rangeSize - 1;
}

int64_t HdrHistogram::valueAtPercentile(double q) const {
  q = std::min(q, 100.0);
  int64_t wanted = static_cast<int64_t>(q / 100 * static_cast<double>(total_) + 0.5);
  if (wanted <= 0) return 0;
  int64_t seen = 0;
  for (size_t b = 0; b * blockSlots() < countsLen_; b++) {
    const Count* block = blocks_[b].get();
    if (!block) continue;
    size_t slots = std::min(blockSlots(), countsLen_ - b * blockSlots());
    for (size_t j = 0; j < slots; j++) {
      seen += block[j];
      if (seen >= wanted) return highestEquivalentValue(b * blockSlots() + j);
    }
  }
  return 0;
}

std::vector<int64_t> HdrHistogram::runLengthCounts() const {
  std::vector<int64_t> out;
  int64_t seen = 0;
  int64_t zeroRun = 0;  // minus the number of zero slots since the last count
  for (size_t b = 0; b * blockSlots() < countsLen_ && seen < total_; b++) {
    size_t slots = std::min(blockSlots(), countsLen_ - b * blockSlots());
    const Count* block = blocks_[b].get();
    if (!block) {
      zeroRun -= static_cast<int64_t>(slots);
      continue;
    }
    for (size_t j = 0; j < slots && seen < total_; j++) {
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

}  // namespace gl
