// The compact transaction histogram against the inline one with the same
// parameters as the oracle: every observable must match, before, at and
// after the move from inline pairs to the whole array.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "aggregate/aggregated.h"
#include "aggregate/hdr_histogram.h"

namespace gl {
namespace {

using Oracle = InlineHdrHistogram<kHistogramLowest, kHistogramHighest, 1>;
using Compact = TransactionHistogram;
constexpr size_t kPairs = Compact::kPairs;

struct Step {
  int64_t value = 0;
  hdr::Count times = 1;  // recorded at once with recordValues when not 1
  bool reset = false;    // reset both instead of recording
};

// n values that land in n distinct slots, starting with slot `first`.
std::vector<Step> distinctSlots(size_t n, size_t first = 0) {
  std::vector<Step> out;
  for (size_t i = first; i < first + n; i++) out.push_back({Oracle::kLayout.lowestEquivalentValue(i)});
  return out;
}

std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void expectSameObservables(const Compact& c, const Oracle& o) {
  EXPECT_EQ(c.totalCount(), o.totalCount());
  for (double q : {0.0, 50.0, 95.0, 99.0, 100.0}) EXPECT_EQ(c.valueAtPercentile(q), o.valueAtPercentile(q)) << q;
  EXPECT_EQ(c.runLengthCounts(), o.runLengthCounts());
  EXPECT_EQ(hdrExport(c), hdrExport(o));
  ASSERT_EQ(c.countsLen(), o.countsLen());
  for (size_t i = 0; i < o.countsLen(); i++) EXPECT_EQ(c.countAt(i), o.countAt(i)) << "slot " << i;
}

TEST(CompactHdrHistogramTest, CountsLikeTheInlineHistogram) {
  constexpr hdr::Count kMax = hdr::kMaxCount;
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool dense;  // whether the compact form ends on the whole array
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"one value", {{250}}, false},
      {"zero, slot 0", {{0}, {0}, {1}}, false},
      {"few distinct", {{5}, {400}, {5}, {399}, {12}, {400}, {5}}, false},
      {"all pairs used", concat({distinctSlots(kPairs), distinctSlots(kPairs)}), false},
      {"one slot past the pairs", concat({distinctSlots(kPairs), {{7}, {7}}, distinctSlots(1, kPairs)}), true},
      {"switch, then values already counted", concat({distinctSlots(kPairs + 1, 100), distinctSlots(3, 100)}), true},
      {"many distinct", concat({distinctSlots(Oracle::kLayout.CountsLen), {{61000}, {3}, {3}}}), true},
      {"out of range", {{65535}, {65536}, {70000}, {INT64_MAX}, {60000}}, false},
      {"negative", {{-1}, {INT64_MIN}, {4}, {-60000}}, false},
      {"out of range once dense", concat({distinctSlots(kPairs + 1), {{65536}, {-5}}}), true},
      {"saturated while pairs", {{9, kMax - 1}, {9}, {9}, {9}, {30}, {30, kMax}, {30, kMax}}, false},
      {"saturated after the switch", concat({distinctSlots(kPairs), {{60000, kMax - 2}}, distinctSlots(1, kPairs),
                                              {{60000}, {60000}, {60000}, {0, kMax}}}), true},
      {"saturated counts move to the array", concat({{{1000, kMax}, {2000, kMax}}, distinctSlots(kPairs)}), true},
      {"reset while pairs", {{5}, {6}, {.reset = true}, {7}}, false},
      {"reset after the switch", concat({distinctSlots(40), {{.reset = true}, {31}, {32000}}}), false},
      {"reset after the switch, then past the pairs again",
       concat({distinctSlots(40), {{.reset = true}}, distinctSlots(kPairs + 2, 50)}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Compact compact;
    Oracle oracle;
    for (const Step& s : c.steps) {
      if (s.reset) {
        compact.reset();
        oracle.reset();
      } else if (s.times == 1) {
        EXPECT_EQ(compact.record(s.value), oracle.record(s.value)) << s.value;
      } else {
        EXPECT_EQ(compact.recordValues(s.value, s.times), oracle.recordValues(s.value, s.times)) << s.value;
      }
    }
    expectSameObservables(compact, oracle);
    EXPECT_EQ(compact.isDense(), c.dense);

    // A copy counts the same and on its own.
    Compact copy = compact;
    expectSameObservables(copy, oracle);
    copy.record(3);
    EXPECT_EQ(copy.totalCount(), compact.totalCount() + 1);
  }
}

TEST(CompactHdrHistogramTest, SameParametersAndSlotsAsTheInlineHistogram) {
  Compact c;
  Oracle o;
  EXPECT_EQ(c.lowestDiscernibleValue(), o.lowestDiscernibleValue());
  EXPECT_EQ(c.highestTrackableValue(), o.highestTrackableValue());
  EXPECT_EQ(c.significantFigures(), o.significantFigures());
  EXPECT_EQ(c.maxValue(), o.maxValue());
  for (uint64_t v : {0u, 31u, 32u, 1000u, 65535u}) EXPECT_EQ(c.countsIndex(v), o.countsIndex(v)) << v;
  for (size_t i : {0u, 31u, 32u, 111u, 207u}) {
    EXPECT_EQ(c.lowestEquivalentValue(i), o.lowestEquivalentValue(i)) << i;
    EXPECT_EQ(c.highestEquivalentValue(i), o.highestEquivalentValue(i)) << i;
  }
}

}  // namespace
}  // namespace gl
