// HdrHistogram: a fixed-layout high-dynamic-range histogram of integer
// values, laid out exactly as the published HDR histogram algorithm lays out
// its counts array, because that array (in run-length form) is what the
// backend reads.
//
// A value v in [0, maxValue()] maps to one counts slot; record() is a
// compare, a few shifts and one increment. The counts array is stored in up
// to 16 equal blocks that are allocated when a value first lands in them:
// request times cluster in a few buckets, so most histograms need one to
// three blocks, and a histogram that never sees a value (a transaction
// created only by error collection) owns none. Counts are 32-bit and stop at
// their maximum rather than wrap (4 billion values in one slot).
//
// With lowest discernible value 1 and highest trackable value 60000, two
// significant figures give 1280 slots (10 blocks of 128) and one gives 208
// (2 blocks); both hold values up to 65535.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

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
    if (static_cast<uint64_t>(v) > maxValue_) return false;  // negatives wrap to huge
    size_t i = countsIndex(static_cast<uint64_t>(v));
    Count* block = blocks_[i >> blockShift_].get();
    if (!block) [[unlikely]] block = allocateBlock(i >> blockShift_);
    Count& c = block[i & blockMask_];
    if (c != kMaxCount) [[likely]] {
      c++;
      total_++;
    }
    return true;
  }

  // The highest value equivalent to the slot where a walk from slot 0 first
  // reaches q percent of the total count (rounded half up); 0 when that
  // count is 0, in particular for an empty histogram. q above 100 counts as
  // 100.
  int64_t valueAtPercentile(double q) const;

  // The counts in slot order in run-length form: every non-zero count, each
  // run of zero slots before one written as minus its length; zeros after
  // the last non-zero count are left out.
  std::vector<int64_t> runLengthCounts() const;

  // Drops every count (the blocks stay allocated).
  void reset();

  int64_t lowestDiscernibleValue() const { return lowest_; }
  int64_t highestTrackableValue() const { return highest_; }
  int significantFigures() const { return sigFigs_; }
  int64_t totalCount() const { return total_; }
  // The largest value record() accepts.
  int64_t maxValue() const { return static_cast<int64_t>(maxValue_); }

  size_t countsLen() const { return countsLen_; }
  // The count of slot i (< countsLen()).
  int64_t countAt(size_t i) const {
    const Count* block = blocks_[i >> blockShift_].get();
    return block ? block[i & blockMask_] : 0;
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
  using Count = uint32_t;
  static constexpr Count kMaxCount = UINT32_MAX;
  static constexpr size_t kMaxBlocks = 16;

  Count* allocateBlock(size_t b);
  size_t blockSlots() const { return size_t{1} << blockShift_; }

  // What record() reads comes first, so it shares cache lines with the
  // first block pointers.
  uint64_t maxValue_;
  uint64_t subBucketMask_;
  int leadingBitShift_;  // subBucketHalfCountMagnitude + 1 + unitMagnitude
  int unitMagnitude_;
  int subBucketHalfCountMagnitude_;
  int blockShift_;
  size_t subBucketHalfCount_;
  size_t blockMask_;
  int64_t total_ = 0;
  std::array<std::unique_ptr<Count[]>, kMaxBlocks> blocks_;
  int64_t lowest_;
  int64_t highest_;
  size_t countsLen_;
  int sigFigs_;
};

}  // namespace gl
