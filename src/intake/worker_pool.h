// The worker pool that caps the processor time spent on decoding traces:
// n workers take tasks from one unbounded queue. The I/O thread only ever
// enqueues (never waits); workers block downstream when the monitor's inbox
// is full, which is the daemon's back-pressure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace gl {

using TaskExecutable = std::function<void()>;

class WorkerPool {
 public:
  // Starts n workers (Id 1..n).
  explicit WorkerPool(int n);
  // Finishes the queued tasks, then stops the workers.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(TaskExecutable task);
  int size() const { return static_cast<int>(workers_.size()); }

  // Waits until no task is queued or running; false when `until` passed
  // first or when called from one of the workers.
  bool waitIdle(std::chrono::steady_clock::time_point until);

 private:
  void work(int id);

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<TaskExecutable> tasks_;
  int running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The pool size: half the usable processors, at least 1.
int workerCount(int usableCpus);

// Runs a task through the pool when there is one, else at once on a thread
// of its own.
void handleRequestTask(WorkerPool* pool, TaskExecutable task);

}  // namespace gl
