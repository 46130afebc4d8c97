#include "base/inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

// A kind with a budget in bytes holds back a push while its queued items
// hold the budget; an item bigger than the budget goes in alone.
TEST(Inbox, ABudgetInBytesHoldsBackBigItems) {
  TestInbox inbox({10, 10}, {}, {100, 0});
  inbox.push<0>(1, 150);
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    inbox.push<0>(2, 10);
    pushed = true;
  });
  inbox.push<1>("no budget", 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(pushed.load());
  auto first = inbox.poll();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index(), 0u);
  producer.join();
  EXPECT_TRUE(pushed.load());
  inbox.push<0>(3, 90);  // 10 + 90: within the budget, no wait
  EXPECT_EQ(inbox.size(), 3u);
}

TEST(Inbox, TakeReturnsNothingAtTheDeadline) {
  TestInbox inbox({1, 1});
  auto item = inbox.take(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
  EXPECT_FALSE(item);
  inbox.close();
  EXPECT_FALSE(inbox.push<0>(1));
}

// A message's items go in all together or not at all, without waiting;
// a batch takes what is ready, round-robin, up to its limit, and frees room
// for waiting producers.
TEST(Inbox, AllOrNothingPushesAndBatches) {
  TestInbox inbox({3, 2});
  std::vector<TestInbox::Item> items;
  items.emplace_back(std::in_place_index<0>, 1);
  items.emplace_back(std::in_place_index<1>, "a");
  items.emplace_back(std::in_place_index<0>, 2);
  ASSERT_TRUE(inbox.tryPushAll(items));
  EXPECT_TRUE(items.empty());
  items.emplace_back(std::in_place_index<0>, 3);
  items.emplace_back(std::in_place_index<0>, 4);  // kind 0 has room for one only
  EXPECT_FALSE(inbox.tryPushAll(items));
  EXPECT_EQ(items.size(), 2u) << "the items stay with the caller";
  EXPECT_EQ(inbox.size(), 3u);

  std::vector<TestInbox::Item> batch;
  auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  EXPECT_EQ(inbox.takeBatch(soon, batch, 2), 2u);
  EXPECT_EQ(std::get<0>(batch[0]), 1);
  EXPECT_EQ(std::get<1>(batch[1]), "a");
  EXPECT_TRUE(inbox.tryPushAll(items)) << "the batch made room";
  batch.clear();
  EXPECT_EQ(inbox.takeBatch(soon, batch, 10), 3u);
  batch.clear();
  EXPECT_EQ(inbox.takeBatch(std::chrono::steady_clock::now() + std::chrono::milliseconds(5), batch, 10), 0u);
  inbox.close();
  items.emplace_back(std::in_place_index<0>, 5);
  EXPECT_FALSE(inbox.tryPushAll(items));
}

// While one kind holds every ready item, a batch takes them in their order
// up to its limit, gives their bytes back to the kind's budget, and the
// round-robin goes on after that kind once another has items.
TEST(Inbox, BatchesOfOneKindKeepOrderLimitAndBudget) {
  TestInbox inbox({10, 10}, {}, {100, 0});
  for (int i = 0; i < 5; ++i) inbox.push<0>(i, 20);
  std::vector<TestInbox::Item> batch;
  auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  ASSERT_EQ(inbox.takeBatch(soon, batch, 3), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<0>(batch[i]), i);
  EXPECT_EQ(inbox.size(), 2u);

  // 40 of the 100 bytes are held now: a push of 60 goes in without waiting
  // (a push still waiting after a second is ended by closing the inbox).
  std::atomic<bool> pushed{false};
  std::thread producer([&] { pushed = inbox.push<0>(5, 60); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (inbox.size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  if (inbox.size() < 3) inbox.close();
  producer.join();
  ASSERT_TRUE(pushed.load());

  inbox.push<1>("a");
  inbox.push<1>("b");
  batch.clear();
  ASSERT_EQ(inbox.takeBatch(soon, batch, 10), 5u);
  std::vector<std::string> order;
  for (const auto& item : batch) order.push_back(item.index() == 0 ? std::to_string(std::get<0>(item)) : std::get<1>(item));
  // Kind 0 was served last, so kind 1 comes first.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "3", "b", "4", "5"}));
  EXPECT_EQ(inbox.size(), 0u);
}

// The consumer is woken only when the inbox turns non-empty, and still
// sees every item pushed while it was busy.
TEST(Inbox, BatchesSeeEveryItemOfManyProducers) {
  TestInbox inbox({64, 64});
  constexpr int kPerProducer = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        if (p == 2) {
          std::vector<TestInbox::Item> one;
          one.emplace_back(std::in_place_index<1>, "x");
          while (!inbox.tryPushAll(one)) std::this_thread::yield();
        } else {
          inbox.push<0>(i);
        }
      }
    });
  size_t seen = 0;
  std::vector<TestInbox::Item> batch;
  while (seen < 3 * kPerProducer) {
    seen += inbox.takeBatch(std::chrono::steady_clock::now() + std::chrono::seconds(5), batch, 100);
    batch.clear();
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(seen, 3u * kPerProducer);
  EXPECT_EQ(inbox.size(), 0u);
}

}  // namespace
}  // namespace gl
