#include "base/task_lane.h"

#include <utility>

namespace gl {

TaskLane::TaskLane(size_t maxRunning, size_t maxWaiting, Starter start)
    : maxRunning_(maxRunning < 1 ? 1 : maxRunning), maxWaiting_(maxWaiting), start_(std::move(start)) {}

size_t TaskLane::post(Task task) {
  Task dropped;  // destroyed after the lock is released
  {
    std::lock_guard lock(mu_);
    if (running_ >= maxRunning_) {
      size_t count = 0;
      if (waiting_.size() >= maxWaiting_ && !waiting_.empty()) {
        dropped = std::move(waiting_.front());
        waiting_.pop_front();
        count = 1;
      }
      if (maxWaiting_ > 0) {
        waiting_.push_back(std::move(task));
      } else {
        dropped = std::move(task);
        count = 1;
      }
      return count;
    }
    ++running_;
  }
  start_([this, task = std::move(task)]() mutable { drain(std::move(task)); });
  return 0;
}

void TaskLane::drain(Task task) {
  while (true) {
    task();
    task = nullptr;  // what the task owned goes before the next one starts
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      --running_;
      if (running_ == 0) idle_.notify_all();
      return;
    }
    task = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

std::deque<TaskLane::Task> TaskLane::takeWaiting() {
  std::lock_guard lock(mu_);
  std::deque<Task> out;
  out.swap(waiting_);
  return out;
}

bool TaskLane::waitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return running_ == 0 && waiting_.empty(); });
}

size_t TaskLane::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t TaskLane::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace gl
