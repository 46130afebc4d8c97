#include "aggregate/hdr_histogram.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "aggregate/aggregated.h"

namespace gl {
namespace {

HdrHistogram twoFigures() { return HdrHistogram(1, 60000, 2); }
HdrHistogram oneFigure() { return HdrHistogram(1, 60000, 1); }

TEST(HdrHistogramTest, LayoutMatchesPublishedAlgorithm) {
  EXPECT_EQ(twoFigures().countsLen(), 1280u);
  EXPECT_EQ(oneFigure().countsLen(), 208u);
  EXPECT_EQ(twoFigures().maxValue(), 65535);
  EXPECT_EQ(oneFigure().maxValue(), 65535);
}

TEST(HdrHistogramTest, SlotOfValueAtBucketEdges) {
  struct Case {
    int sigFigs;
    uint64_t value;
    size_t index;
    int64_t lowest;   // lowest value sharing the slot
    int64_t highest;  // highest value sharing the slot
  };
  const Case cases[] = {
      // Two significant figures: unit resolution up to 255, then 2, 4, ...
      {2, 0, 0, 0, 0},
      {2, 1, 1, 1, 1},
      {2, 255, 255, 255, 255},
      {2, 256, 256, 256, 257},
      {2, 257, 256, 256, 257},
      {2, 258, 257, 258, 259},
      {2, 511, 383, 510, 511},
      {2, 512, 384, 512, 515},
      {2, 60000, 1258, 59904, 60159},
      {2, 65535, 1279, 65280, 65535},
      // One significant figure: unit resolution up to 31.
      {1, 31, 31, 31, 31},
      {1, 32, 32, 32, 33},
      {1, 33, 32, 32, 33},
      {1, 34, 33, 34, 35},
      {1, 1000, 111, 992, 1023},
      {1, 65535, 207, 63488, 65535},
  };
  for (const auto& c : cases) {
    HdrHistogram h(1, 60000, c.sigFigs);
    SCOPED_TRACE(testing::Message() << c.sigFigs << " figures, value " << c.value);
    size_t i = h.countsIndex(c.value);
    EXPECT_EQ(i, c.index);
    EXPECT_EQ(h.lowestEquivalentValue(i), c.lowest);
    EXPECT_EQ(h.highestEquivalentValue(i), c.highest);
  }
}

TEST(HdrHistogramTest, RejectsValuesOutsideRange) {
  for (int sigFigs : {1, 2}) {
    HdrHistogram h(1, 60000, sigFigs);
    EXPECT_FALSE(h.record(-1));
    EXPECT_FALSE(h.record(65536));
    EXPECT_FALSE(h.record(70000));
    EXPECT_FALSE(h.record(INT64_MAX));
    EXPECT_EQ(h.totalCount(), 0);
    EXPECT_TRUE(h.record(0));
    EXPECT_TRUE(h.record(65535));
    EXPECT_EQ(h.totalCount(), 2);
    EXPECT_EQ(h.countAt(0), 1);
    EXPECT_EQ(h.countAt(h.countsLen() - 1), 1);
  }
}

TEST(HdrHistogramTest, ValueAtPercentile) {
  struct Case {
    int sigFigs;
    std::initializer_list<int64_t> values;
    double percentile;
    int64_t expected;
  };
  const Case cases[] = {
      {1, {}, 95, 0},
      {1, {1000}, 95, 1023},
      {2, {1000}, 95, 1003},
      {1, {10, 20, 31}, 95, 31},
      {1, {10, 20, 31}, 50, 20},
      {1, {10, 20, 31}, 20, 10},  // n = 1.1 truncates to 1: the first value
      {1, {10, 20, 31}, 10, 0},   // n = 0.8 truncates to 0
      {1, {10, 20, 31}, 250, 31},  // above 100 counts as 100
      {2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 95, 19},
      {2, {0, 0, 0}, 95, 0},
  };
  for (const auto& c : cases) {
    HdrHistogram h(1, 60000, c.sigFigs);
    for (int64_t v : c.values) ASSERT_TRUE(h.record(v));
    EXPECT_EQ(h.valueAtPercentile(c.percentile), c.expected)
        << c.sigFigs << " figures, p" << c.percentile << ", " << c.values.size() << " values";
  }
}

TEST(HdrHistogramTest, CopyIsIndependentAndResetEmpties) {
  HdrHistogram a = twoFigures();
  a.record(5);
  HdrHistogram b = a;
  b.record(7);
  EXPECT_EQ(a.totalCount(), 1);
  EXPECT_EQ(b.totalCount(), 2);
  EXPECT_EQ(a.countAt(7), 0);
  b.reset();
  EXPECT_EQ(b.totalCount(), 0);
  EXPECT_EQ(b.valueAtPercentile(95), 0);
  EXPECT_EQ(b.countAt(5), 0);
}

// The inline histogram must count exactly like the block-allocated one with
// the same parameters: same slots, totals, percentiles and run-length form.
TEST(InlineHdrHistogramTest, CountsLikeHdrHistogram) {
  const std::vector<std::vector<int64_t>> cases = {
      {},
      {0},
      {31, 32, 33, 34, 1000, 1001, 1023},
      {-1, 65535, 65536, 70000, INT64_MAX, INT64_MIN},  // rejections
      {5, 5, 5, 60000, 60000, 12, 400, 399, 20000},
  };
  for (const auto& values : cases) {
    HdrHistogram blocks = oneFigure();
    InlineHdrHistogram<1, 60000, 1> inlined;
    for (int64_t v : values) EXPECT_EQ(inlined.record(v), blocks.record(v)) << v;
    SCOPED_TRACE(testing::Message() << values.size() << " values");
    EXPECT_EQ(inlined.totalCount(), blocks.totalCount());
    EXPECT_EQ(inlined.runLengthCounts(), blocks.runLengthCounts());
    for (double q : {0.0, 50.0, 95.0, 100.0, 250.0}) {
      EXPECT_EQ(inlined.valueAtPercentile(q), blocks.valueAtPercentile(q)) << q;
    }
    EXPECT_EQ(hdrExport(inlined), hdrExport(blocks));
  }
  InlineHdrHistogram<1, 60000, 1> h;
  EXPECT_EQ(h.countsLen(), oneFigure().countsLen());
  EXPECT_EQ(h.maxValue(), oneFigure().maxValue());
  for (uint64_t v : {0u, 31u, 32u, 1000u, 65535u}) EXPECT_EQ(h.countsIndex(v), oneFigure().countsIndex(v)) << v;
  h.record(7);
  h.reset();
  EXPECT_EQ(h.totalCount(), 0);
  EXPECT_EQ(h.countAt(7), 0);
  EXPECT_TRUE(h.runLengthCounts().empty());
}

TEST(HdrExportTest, RunLengthForm) {
  struct Case {
    int sigFigs;
    std::initializer_list<int64_t> values;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {2, {}, {}},
      {2, {2, 2, 2, 4}, {-2, 3, -1, 1}},
      {2, {1, 3}, {-1, 1, -1, 1}},
      {2, {0, 1}, {1, 1}},
      {2, {60000}, {-1258, 1}},
      {1, {1000, 1001}, {-111, 2}},
      {2, {1, 30000, 30000}, {-1, 1, -1128, 2}},  // across blocks never allocated
  };
  for (const auto& c : cases) {
    HdrHistogram h(1, 60000, c.sigFigs);
    for (int64_t v : c.values) ASSERT_TRUE(h.record(v));
    HdrSnapshot s = hdrExport(h);
    EXPECT_EQ(s.Values, c.expected);
    EXPECT_EQ(s.LowestTrackableValue, 1);
    EXPECT_EQ(s.HighestTrackableValue, 60000);
    EXPECT_EQ(s.SignificantFigures, c.sigFigs);
    EXPECT_TRUE(s.Counts.empty());
    EXPECT_TRUE(s.Buckets.empty());
    EXPECT_EQ(s.Skipped, 0);
  }
}

}  // namespace
}  // namespace gl
