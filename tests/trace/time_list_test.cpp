#include "trace/time_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace gl {
namespace {

// One time stays inline; a second moves all of them to the heap in order,
// and clearing or reassigning starts over.
TEST(TimeList, KeepsEveryTimeInOrder) {
  TimeList t;
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t, std::vector<int64_t>{});
  t.push_back(5);
  EXPECT_EQ(t, std::vector<int64_t>{5});
  t.push_back(7);
  t.push_back(9);
  EXPECT_EQ(t, (std::vector<int64_t>{5, 7, 9}));
  EXPECT_EQ(t.front(), 5);
  EXPECT_EQ(t[2], 9);

  TimeList copy = t;
  t = {1};
  EXPECT_EQ(t, std::vector<int64_t>{1});
  EXPECT_EQ(copy, (std::vector<int64_t>{5, 7, 9}));
  EXPECT_FALSE(t == copy);
  t.clear();
  EXPECT_TRUE(t.empty());
  t.push_back(2);
  EXPECT_EQ(t, std::vector<int64_t>{2});
}

}  // namespace
}  // namespace gl
