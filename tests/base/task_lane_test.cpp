#include "base/task_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gl {
namespace {

using namespace std::chrono_literals;

// Tasks that block until released, and a record of what ran and on which
// of the lane's threads.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> ran;
  std::atomic<int> threadsStarted{0};
  std::vector<std::thread> threads;

  TaskLane::Starter starter() {
    return [this](std::function<void()> body) {
      ++threadsStarted;
      std::lock_guard lock(mu);
      threads.emplace_back(std::move(body));
    };
  }
  TaskLane::Task task(std::string name) {
    return [this, name] {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return open; });
      ran.push_back(name);
    };
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  ~Gate() {
    release();
    for (auto& t : threads) t.join();
  }
};

// Successive intervals that find the earlier submission still running wait
// in order; beyond the waiting room the oldest is dropped, never a new
// thread started.
TEST(TaskLane, BoundedThreadsAndWaitingTasks) {
  Gate gate;
  TaskLane lane(1, 2, gate.starter());
  EXPECT_EQ(lane.post(gate.task("a")), 0u);
  EXPECT_EQ(lane.post(gate.task("b")), 0u);
  EXPECT_EQ(lane.post(gate.task("c")), 0u);
  EXPECT_EQ(lane.post(gate.task("d")), 1u) << "b is dropped to make room";
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lane.post(gate.task("e" + std::to_string(i))), 1u);
  EXPECT_EQ(gate.threadsStarted.load(), 1);
  EXPECT_EQ(lane.running(), 1u);
  EXPECT_EQ(lane.waiting(), 2u);
  EXPECT_FALSE(lane.waitIdle(std::chrono::steady_clock::now() + 20ms));
  gate.release();
  ASSERT_TRUE(lane.waitIdle(std::chrono::steady_clock::now() + 10s));
  std::lock_guard lock(gate.mu);
  EXPECT_EQ(gate.ran, (std::vector<std::string>{"a", "e98", "e99"}));
  EXPECT_EQ(gate.threadsStarted.load(), 1) << "the running thread took the waiting tasks itself";
}

TEST(TaskLane, SeveralRunAtOnceAndWaitingTasksCanBeTakenOut) {
  Gate gate;
  TaskLane lane(2, 4, gate.starter());
  for (const char* name : {"a", "b", "c", "d"}) lane.post(gate.task(name));
  EXPECT_EQ(gate.threadsStarted.load(), 2);
  auto waiting = lane.takeWaiting();
  EXPECT_EQ(waiting.size(), 2u);
  EXPECT_EQ(lane.waiting(), 0u);
  gate.release();
  ASSERT_TRUE(lane.waitIdle(std::chrono::steady_clock::now() + 10s));
  {
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.ran.size(), 2u);
  }
  // The lane is idle again: the next task gets a thread at once.
  lane.post(gate.task("e"));
  ASSERT_TRUE(lane.waitIdle(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(gate.threadsStarted.load(), 3);
}

}  // namespace
}  // namespace gl
