// HdrHistogram set-up, slot values and the percentile walk. The layout
// follows the published algorithm: bucket 0 holds sub-buckets 0..count-1 at
// unit resolution; every further bucket holds the upper half of its
// sub-buckets at twice the previous resolution.
#include "aggregate/hdr_histogram.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gl {

namespace {

int floorLog2(uint64_t v) { return 63 - __builtin_clzll(v); }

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
}

HdrHistogram::HdrHistogram(const HdrHistogram& other)
    : lowest_(other.lowest_),
      highest_(other.highest_),
      sigFigs_(other.sigFigs_),
      unitMagnitude_(other.unitMagnitude_),
      subBucketHalfCountMagnitude_(other.subBucketHalfCountMagnitude_),
      leadingBitShift_(other.leadingBitShift_),
      subBucketMask_(other.subBucketMask_),
      subBucketHalfCount_(other.subBucketHalfCount_),
      countsLen_(other.countsLen_),
      total_(other.total_) {
  if (other.counts_) {
    allocate();
    std::memcpy(counts_.get(), other.counts_.get(), countsLen_ * sizeof(int64_t));
  }
}

HdrHistogram& HdrHistogram::operator=(const HdrHistogram& other) {
  if (this != &other) *this = HdrHistogram(other);
  return *this;
}

void HdrHistogram::allocate() { counts_ = std::make_unique<int64_t[]>(countsLen_); }

void HdrHistogram::reset() {
  if (counts_) std::memset(counts_.get(), 0, countsLen_ * sizeof(int64_t));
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
  if (wanted <= 0 || !counts_) return 0;
  int64_t seen = 0;
  for (size_t i = 0; i < countsLen_; i++) {
    seen += counts_[i];
    if (seen >= wanted) return highestEquivalentValue(i);
  }
  return 0;
}

}  // namespace gl
