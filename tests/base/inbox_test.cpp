#include "base/inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace gl {
namespace {

using TestInbox = Inbox<int, std::string>;

TEST(Inbox, TakesKindsRoundRobin) {
  TestInbox inbox({10, 10});
  for (int i = 0; i < 3; ++i) inbox.push<0>(i);
  inbox.push<1>("a");
  inbox.push<1>("b");
  std::vector<std::string> order;
  while (auto item = inbox.poll()) {
    if (item->index() == 0) order.push_back(std::to_string(std::get<0>(*item)));
    else order.push_back(std::get<1>(*item));
  }
  // Each kind keeps its own order; kinds alternate while both have items.
  EXPECT_EQ(order, (std::vector<std::string>{"0", "a", "1", "b", "2"}));
}

TEST(Inbox, ProducerWaitsWhileItsKindIsFull) {
  TestInbox inbox({1, 1});
  inbox.push<0>(1);
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    inbox.push<0>(2);
    pushed = true;
  });
  // The other kind is not blocked by the full one.
  inbox.push<1>("x");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(pushed.load());
  auto first = inbox.poll();
  ASSERT_TRUE(first);
  producer.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(inbox.size(), 2u);
}

TEST(Inbox, TakeReturnsNothingAtTheDeadline) {
  TestInbox inbox({1, 1});
  auto item = inbox.take(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
  EXPECT_FALSE(item);
  inbox.close();
  EXPECT_FALSE(inbox.push<0>(1));
}

}  // namespace
}  // namespace gl
