// HdrHistogram: a fixed-layout high-dynamic-range histogram of integer
// values, laid out exactly as the published HDR histogram algorithm lays out
// its counts array, because that array (in run-length form) is what the
// backend reads.
//
// A value v in [0, maxValue()] maps to one counts slot; record() is a few
// shifts and one increment, with no allocation after the first record. The
// counts array is allocated on the first recorded value, so a histogram that
// never sees a value (a transaction created only by error collection) costs
// no more than the object itself.
//
// With lowest discernible value 1 and highest trackable value 60000, two
// significant figures give 1280 slots and one gives 208; both hold values up
// to 65535.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace gl {

class HdrHistogram {
 public:
  // lowest >= 1, highest >= 2 * lowest, 1 <= sigFigs <= 5.
  HdrHistogram(int64_t lowest, int64_t highest, int sigFigs);

  HdrHistogram(const HdrHistogram& other);
  HdrHistogram& operator=(const HdrHistogram& other);
  HdrHistogram(HdrHistogram&&) noexcept = default;
  HdrHistogram& operator=(HdrHistogram&&) noexcept = default;

  // Counts one occurrence of v; false (and nothing counted) when v is
  // negative or beyond maxValue().
  bool record(int64_t v) {
    if (v < 0) return false;
    size_t i = countsIndex(static_cast<uint64_t>(v));
    if (i >= countsLen_) return false;
    if (!counts_) allocate();
    counts_[i]++;
    total_++;
    return true;
  }

  // The highest value equivalent to the slot where a walk from slot 0 first
  // reaches q percent of the total count (rounded half up); 0 when that
  // count is 0, in particular for an empty histogram. q above 100 counts as
  // 100.
  int64_t valueAtPercentile(double q) const;

  // Drops every count.
  void reset();

  int64_t lowestDiscernibleValue() const { return lowest_; }
  int64_t highestTrackableValue() const { return highest_; }
  int significantFigures() const { return sigFigs_; }
  int64_t totalCount() const { return total_; }
  // The largest value record() accepts.
  int64_t maxValue() const { return highestEquivalentValue(countsLen_ - 1); }

  size_t countsLen() const { return countsLen_; }
  // The counts array; empty until the first value was recorded.
  std::span<const int64_t> counts() const {
    return counts_ ? std::span<const int64_t>(counts_.get(), countsLen_) : std::span<const int64_t>();
  }

  // Slot layout, exposed for tests and the exporters.
  size_t countsIndex(uint64_t v) const {
    // Bucket: how far v's highest set bit lies above the sub-bucket range.
    // OR-ing the mask in keeps small values in bucket 0 without a branch.
    int bucket = 64 - __builtin_clzll(v | subBucketMask_) - leadingBitShift_;
    size_t subBucket = static_cast<size_t>(v >> (bucket + unitMagnitude_));
    return (static_cast<size_t>(bucket + 1) << subBucketHalfCountMagnitude_) + subBucket - subBucketHalfCount_;
  }
  // The lowest and the highest value that share the slot with index i.
  int64_t lowestEquivalentValue(size_t i) const;
  int64_t highestEquivalentValue(size_t i) const;

 private:
  void allocate();

  int64_t lowest_;
  int64_t highest_;
  int sigFigs_;
  int unitMagnitude_;
  int subBucketHalfCountMagnitude_;
  int leadingBitShift_;  // subBucketHalfCountMagnitude + 1 + unitMagnitude
  uint64_t subBucketMask_;
  size_t subBucketHalfCount_;
  size_t countsLen_;
  int64_t total_ = 0;
  std::unique_ptr<int64_t[]> counts_;
};

}  // namespace gl
