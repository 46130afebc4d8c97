// High-dynamic-range histograms of integer values, laid out exactly as the
// published HDR histogram algorithm lays out its counts array, because that
// array (in run-length form) is what the backend reads.
//
// HdrLayout is that layout for one set of parameters: a value v in
// [0, maxValue] maps to one counts slot with a compare, a few shifts and
// additions. It is constexpr, so a histogram whose parameters are fixed at
// compile time finds its slot from the value alone.
//
// Two histograms share it and count the same way:
//
// - HdrHistogram takes its parameters at run time and stores the counts in
//   up to 16 equal blocks that are allocated when a value first lands in
//   them: request times cluster in a few buckets, so most histograms need
//   one to three blocks, and a histogram that never sees a value owns none.
// - InlineHdrHistogram has compile-time parameters and holds all its counts
//   inline. Recording then touches only the counter and the one counts line
//   of the value, both at fixed offsets from the histogram.
// - CompactHdrHistogram has compile-time parameters too, but holds its
//   counts as a few (slot, count) pairs inline while it has seen few
//   distinct slots, and moves them to the whole counts array on the heap
//   once it sees more. Every transaction has one and lives as long as the
//   process, and most transactions see few requests in an interval: the
//   histogram is 64 bytes where the inline one of the same parameters is
//   840, and a busy one records through one pointer into its array.
//
// Counts are 32-bit and stop at their maximum rather than wrap (4 billion
// values in one slot). With lowest discernible value 1 and highest trackable
// value 60000, two significant figures give 1280 slots and one gives 208;
// both hold values up to 65535.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace gl {

struct HdrLayout {
  // lowest >= 1, highest >= 2 * lowest, 1 <= sigFigs <= 5; other values
  // are moved into range.
  constexpr HdrLayout(int64_t lowestValue, int64_t highestValue, int figures)
      : Lowest(std::max<int64_t>(lowestValue, 1)),
        Highest(std::max(highestValue, 2 * std::max<int64_t>(lowestValue, 1))),
        SigFigs(std::clamp(figures, 1, 5)) {
    // The smallest power of two that gives single-unit resolution for
    // 2 * 10^sigFigs values.
    uint64_t singleUnitRange = 2;
    for (int i = 0; i < SigFigs; i++) singleUnitRange *= 10;
    int subBucketCountMagnitude = ceilLog2(singleUnitRange);
    SubBucketHalfCountMagnitude = std::max(subBucketCountMagnitude, 1) - 1;
    UnitMagnitude = floorLog2(static_cast<uint64_t>(Lowest));
    uint64_t subBucketCount = uint64_t{1} << (SubBucketHalfCountMagnitude + 1);
    SubBucketHalfCount = subBucketCount / 2;
    SubBucketMask = (subBucketCount - 1) << UnitMagnitude;
    LeadingBitShift = UnitMagnitude + SubBucketHalfCountMagnitude + 1;

    // Buckets needed until the first untrackable value exceeds `highest`.
    uint64_t smallestUntrackable = subBucketCount << UnitMagnitude;
    size_t buckets = 1;
    while (smallestUntrackable <= static_cast<uint64_t>(Highest)) {
      smallestUntrackable <<= 1;
      buckets++;
    }
    CountsLen = (buckets + 1) * SubBucketHalfCount;
    MaxValue = static_cast<uint64_t>(highestEquivalentValue(CountsLen - 1));
  }

  // The slot of v (<= maxValue).
  constexpr size_t countsIndex(uint64_t v) const {
    // Bucket: how far v's highest set bit lies above the sub-bucket range.
    // OR-ing the mask in keeps small values in bucket 0 without a branch.
    int bucket = 64 - __builtin_clzll(v | SubBucketMask) - LeadingBitShift;
    size_t subBucket = static_cast<size_t>(v >> (bucket + UnitMagnitude));
    return (static_cast<size_t>(bucket + 1) << SubBucketHalfCountMagnitude) + subBucket - SubBucketHalfCount;
  }

  // The lowest and the highest value that share slot i.
  constexpr int64_t lowestEquivalentValue(size_t i) const {
    int bucket = static_cast<int>(i >> SubBucketHalfCountMagnitude) - 1;
    size_t subBucket = (i & (SubBucketHalfCount - 1)) + SubBucketHalfCount;
    if (bucket < 0) {
      subBucket -= SubBucketHalfCount;
      bucket = 0;
    }
    return static_cast<int64_t>(subBucket) << (bucket + UnitMagnitude);
  }
  constexpr int64_t highestEquivalentValue(size_t i) const {
    int bucket = std::max(static_cast<int>(i >> SubBucketHalfCountMagnitude) - 1, 0);
    int64_t rangeSize = int64_t{1} << (bucket + UnitMagnitude);
    return lowestEquivalentValue(i) + rangeSize - 1;
  }

  static constexpr int floorLog2(uint64_t v) { return 63 - __builtin_clzll(v); }
  static constexpr int ceilLog2(uint64_t v) { return v <= 1 ? 0 : floorLog2(v - 1) + 1; }

  // What countsIndex() reads comes first.
  uint64_t MaxValue = 0;  // the largest value that fits
  uint64_t SubBucketMask = 0;
  int LeadingBitShift = 0;  // subBucketHalfCountMagnitude + 1 + unitMagnitude
  int UnitMagnitude = 0;
  int SubBucketHalfCountMagnitude = 0;
  size_t SubBucketHalfCount = 0;
  size_t CountsLen = 0;
  int64_t Lowest;
  int64_t Highest;
  int SigFigs;
};

namespace hdr {

using Count = uint32_t;
inline constexpr Count kMaxCount = UINT32_MAX;

// Adds n to c, stopping at kMaxCount; gives what was added.
inline Count addSaturating(Count& c, Count n) {
  Count added = std::min<Count>(n, kMaxCount - c);
  c += added;
  return added;
}

// The walks over a counts array given as `blocks` of `blockSlots` slots each
// (the last one may be cut short by the layout's length); a null block holds
// only zeros. `total` is the histogram's total count.
//
// The highest value equivalent to the slot where a walk from slot 0 first
// reaches q percent of the total count (rounded half up); 0 when that count
// is 0, in particular for an empty histogram. q above 100 counts as 100.
int64_t valueAtPercentile(const HdrLayout& layout, std::span<const Count* const> blocks, size_t blockSlots,
                          int64_t total, double q);
// The counts in slot order in run-length form: every non-zero count, each
// run of zero slots before one written as minus its length; zeros after the
// last non-zero count are left out.
std::vector<int64_t> runLengthCounts(const HdrLayout& layout, std::span<const Count* const> blocks,
                                     size_t blockSlots, int64_t total);

}  // namespace hdr

class HdrHistogram {
 public:
  HdrHistogram(int64_t lowest, int64_t highest, int sigFigs);

  HdrHistogram(const HdrHistogram& other);
  HdrHistogram& operator=(const HdrHistogram& other);
  HdrHistogram(HdrHistogram&&) noexcept = default;
  HdrHistogram& operator=(HdrHistogram&&) noexcept = default;

  // Counts one occurrence of v; false (and nothing counted) when v is
  // negative or beyond maxValue().
  bool record(int64_t v) {
    if (static_cast<uint64_t>(v) > layout_.MaxValue) return false;  // negatives wrap to huge
    size_t i = layout_.countsIndex(static_cast<uint64_t>(v));
    Count* block = blocks_[i >> blockShift_].get();
    if (!block) [[unlikely]] block = allocateBlock(i >> blockShift_);
    Count& c = block[i & blockMask_];
    if (c != hdr::kMaxCount) [[likely]] {
      c++;
      total_++;
    }
    return true;
  }

  // See hdr::valueAtPercentile and hdr::runLengthCounts.
  int64_t valueAtPercentile(double q) const;
  std::vector<int64_t> runLengthCounts() const;

  // Drops every count (the blocks stay allocated).
  void reset();

  int64_t lowestDiscernibleValue() const { return layout_.Lowest; }
  int64_t highestTrackableValue() const { return layout_.Highest; }
  int significantFigures() const { return layout_.SigFigs; }
  int64_t totalCount() const { return total_; }
  // The largest value record() accepts.
  int64_t maxValue() const { return static_cast<int64_t>(layout_.MaxValue); }

  size_t countsLen() const { return layout_.CountsLen; }
  // The count of slot i (< countsLen()).
  int64_t countAt(size_t i) const {
    const Count* block = blocks_[i >> blockShift_].get();
    return block ? block[i & blockMask_] : 0;
  }

  // Slot layout, exposed for tests and the exporters.
  size_t countsIndex(uint64_t v) const { return layout_.countsIndex(v); }
  int64_t lowestEquivalentValue(size_t i) const { return layout_.lowestEquivalentValue(i); }
  int64_t highestEquivalentValue(size_t i) const { return layout_.highestEquivalentValue(i); }

 private:
  using Count = hdr::Count;
  static constexpr size_t kMaxBlocks = 16;

  Count* allocateBlock(size_t b);
  size_t blockSlots() const { return size_t{1} << blockShift_; }
  std::array<const Count*, kMaxBlocks> blockPointers() const;

  // What record() reads comes first, so it shares cache lines with the
  // first block pointers.
  HdrLayout layout_;
  int blockShift_;
  size_t blockMask_;
  int64_t total_ = 0;
  std::array<std::unique_ptr<Count[]>, kMaxBlocks> blocks_;
};

// A histogram with parameters fixed at compile time and its counts inline:
// record() computes the slot from the value alone and touches the total and
// one line of counts.
template <int64_t Lowest, int64_t Highest, int SigFigs>
class InlineHdrHistogram {
 public:
  static constexpr HdrLayout kLayout{Lowest, Highest, SigFigs};

  bool record(int64_t v) {
    if (static_cast<uint64_t>(v) > kLayout.MaxValue) return false;  // negatives wrap to huge
    hdr::Count& c = counts_[kLayout.countsIndex(static_cast<uint64_t>(v))];
    if (c != hdr::kMaxCount) [[likely]] {
      c++;
      total_++;
    }
    return true;
  }
  // Counts n occurrences of v at once (saturating like record()).
  bool recordValues(int64_t v, hdr::Count n) {
    if (static_cast<uint64_t>(v) > kLayout.MaxValue) return false;
    total_ += hdr::addSaturating(counts_[kLayout.countsIndex(static_cast<uint64_t>(v))], n);
    return true;
  }

  int64_t valueAtPercentile(double q) const {
    const hdr::Count* block = counts_.data();
    return hdr::valueAtPercentile(kLayout, {&block, 1}, counts_.size(), total_, q);
  }
  std::vector<int64_t> runLengthCounts() const {
    const hdr::Count* block = counts_.data();
    return hdr::runLengthCounts(kLayout, {&block, 1}, counts_.size(), total_);
  }

  void reset() {
    counts_.fill(0);
    total_ = 0;
  }

  int64_t lowestDiscernibleValue() const { return kLayout.Lowest; }
  int64_t highestTrackableValue() const { return kLayout.Highest; }
  int significantFigures() const { return kLayout.SigFigs; }
  int64_t totalCount() const { return total_; }
  int64_t maxValue() const { return static_cast<int64_t>(kLayout.MaxValue); }

  size_t countsLen() const { return counts_.size(); }
  int64_t countAt(size_t i) const { return counts_[i]; }

  size_t countsIndex(uint64_t v) const { return kLayout.countsIndex(v); }
  int64_t lowestEquivalentValue(size_t i) const { return kLayout.lowestEquivalentValue(i); }
  int64_t highestEquivalentValue(size_t i) const { return kLayout.highestEquivalentValue(i); }

 private:
  int64_t total_ = 0;
  std::array<hdr::Count, kLayout.CountsLen> counts_{};
};

// Counts exactly like InlineHdrHistogram with the same parameters (same
// results of every accessor), in 64 bytes while at most kPairs distinct
// slots have been counted: the pairs' slots and counts inline, a pair with
// count 0 free (counts only grow, so the used pairs come first). The
// (kPairs + 1)-th distinct slot moves every count into the whole array on
// the heap, and recording then goes through the pointer alone.
template <int64_t Lowest, int64_t Highest, int SigFigs>
class CompactHdrHistogram {
  using Count = hdr::Count;

 public:
  static constexpr HdrLayout kLayout{Lowest, Highest, SigFigs};
  static constexpr size_t kPairs = 8;
  static_assert(kLayout.CountsLen <= UINT16_MAX + size_t{1}, "slots are stored as 16 bits");

  CompactHdrHistogram() = default;
  CompactHdrHistogram(const CompactHdrHistogram& other)
      : total_(other.total_), pairSlots_(other.pairSlots_), pairCounts_(other.pairCounts_) {
    if (other.dense_) {
      dense_ = std::make_unique_for_overwrite<Count[]>(kLayout.CountsLen);
      std::copy_n(other.dense_.get(), kLayout.CountsLen, dense_.get());
    }
  }
  CompactHdrHistogram& operator=(const CompactHdrHistogram& other) {
    if (this != &other) *this = CompactHdrHistogram(other);
    return *this;
  }
  CompactHdrHistogram(CompactHdrHistogram&&) noexcept = default;
  CompactHdrHistogram& operator=(CompactHdrHistogram&&) noexcept = default;

  bool record(int64_t v) {
    if (static_cast<uint64_t>(v) > kLayout.MaxValue) return false;  // negatives wrap to huge
    Count& c = countOf(kLayout.countsIndex(static_cast<uint64_t>(v)));
    if (c != hdr::kMaxCount) [[likely]] {
      c++;
      total_++;
    }
    return true;
  }
  // Counts n occurrences of v at once.
  bool recordValues(int64_t v, Count n) {
    if (static_cast<uint64_t>(v) > kLayout.MaxValue) return false;
    total_ += hdr::addSaturating(countOf(kLayout.countsIndex(static_cast<uint64_t>(v))), n);
    return true;
  }

  // The walks run over the whole array; while the counts are pairs, over a
  // copy of them laid out as that array (once per interval, at export).
  int64_t valueAtPercentile(double q) const {
    return withCounts([&](const Count* counts) {
      return hdr::valueAtPercentile(kLayout, {&counts, 1}, kLayout.CountsLen, total_, q);
    });
  }
  std::vector<int64_t> runLengthCounts() const {
    return withCounts([&](const Count* counts) {
      return hdr::runLengthCounts(kLayout, {&counts, 1}, kLayout.CountsLen, total_);
    });
  }

  // Drops every count and the array: the histogram is back to its pairs.
  void reset() { *this = CompactHdrHistogram(); }

  int64_t lowestDiscernibleValue() const { return kLayout.Lowest; }
  int64_t highestTrackableValue() const { return kLayout.Highest; }
  int significantFigures() const { return kLayout.SigFigs; }
  int64_t totalCount() const { return total_; }
  int64_t maxValue() const { return static_cast<int64_t>(kLayout.MaxValue); }

  size_t countsLen() const { return kLayout.CountsLen; }
  int64_t countAt(size_t i) const {
    if (dense_) return dense_[i];
    for (size_t k = 0; k < kPairs && pairCounts_[k] != 0; k++) {
      if (pairSlots_[k] == i) return pairCounts_[k];
    }
    return 0;
  }
  // Whether the counts have moved to the whole array.
  bool isDense() const { return dense_ != nullptr; }

  size_t countsIndex(uint64_t v) const { return kLayout.countsIndex(v); }
  int64_t lowestEquivalentValue(size_t i) const { return kLayout.lowestEquivalentValue(i); }
  int64_t highestEquivalentValue(size_t i) const { return kLayout.highestEquivalentValue(i); }

 private:
  // The count of slot i, taking a free pair for it or moving to the array
  // when the pairs are full.
  Count& countOf(size_t i) {
    if (dense_) return dense_[i];
    for (size_t k = 0; k < kPairs; k++) {
      if (pairCounts_[k] == 0) pairSlots_[k] = static_cast<uint16_t>(i);
      if (pairSlots_[k] == i) return pairCounts_[k];
    }
    return moveToArray(i);
  }

  // Moves the full pairs into the array and gives the count of slot i.
  // Out of line, so that recording keeps no register across the call: 116.4
  // -> 113.4 instructions per transaction record on the array path
  // (callgrind, recording_bench tx:20).
  [[gnu::noinline]] Count& moveToArray(size_t i) {
    dense_ = std::make_unique<Count[]>(kLayout.CountsLen);  // zeroed
    for (size_t k = 0; k < kPairs; k++) dense_[pairSlots_[k]] = pairCounts_[k];
    return dense_[i];
  }

  template <class Walk>
  auto withCounts(Walk walk) const {
    if (dense_) return walk(dense_.get());
    std::array<Count, kLayout.CountsLen> counts{};
    for (size_t k = 0; k < kPairs && pairCounts_[k] != 0; k++) counts[pairSlots_[k]] = pairCounts_[k];
    return walk(counts.data());
  }

  int64_t total_ = 0;
  std::unique_ptr<Count[]> dense_;  // null while the counts are pairs
  std::array<uint16_t, kPairs> pairSlots_{};
  std::array<Count, kPairs> pairCounts_{};
};

}  // namespace gl
