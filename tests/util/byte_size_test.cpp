#include "util/byte_size.h"

#include <gtest/gtest.h>

namespace gl {
namespace {

TEST(FormatByteSize, DecimalUnitsWithOneDecimalBelowTen) {
  struct Case {
    int64_t bytes;
    const char* want;
  };
  const Case cases[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1049, "1.0 kB"},
      {1050, "1.1 kB"},  // half up
      {9900, "9.9 kB"},
      {9949, "9.9 kB"},
      {9950, "10 kB"},  // rounds to 10.0: no decimal any more
      {10000, "10 kB"},
      {312000, "312 kB"},
      {999949, "1000 kB"},  // the unit follows the size, not the rounded value
      {5242880, "5.2 MB"},
      {52428800, "52 MB"},
      {52450000, "53 MB"},  // 52.45 -> 52.5 -> 53: half up both times
      {1000000000, "1.0 GB"},
      {INT64_MAX, "9.2 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatByteSize(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace gl
