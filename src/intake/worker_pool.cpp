// How the worker pool runs tasks: n threads take them from one queue under
// a lock, each task under the fault guard; without a pool every task runs
// on a thread of its own.
#include "intake/worker_pool.h"

#include "base/fault.h"
#include "util/thread_name.h"

namespace gl {

WorkerPool::WorkerPool(int n) {
  if (n < 1) n = 1;
  workers_.reserve(n);
  for (int id = 1; id <= n; ++id) workers_.emplace_back([this, id] { work(id); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkerPool::submit(TaskExecutable task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::work(int /*id*/) {
  setThreadName("workerpool");
  while (true) {
    TaskExecutable task;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
      ++running_;
    }
    runGuarded("workerpool", task);
    task = nullptr;  // what it holds goes before the pool counts it done
    std::lock_guard lock(mu_);
    if (--running_ == 0 && tasks_.empty()) idle_.notify_all();
  }
}

bool WorkerPool::waitIdle(std::chrono::steady_clock::time_point until) {
  for (const auto& w : workers_)
    if (w.get_id() == std::this_thread::get_id()) return false;
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, until, [&] { return tasks_.empty() && running_ == 0; });
}

int workerCount(int usableCpus) { return usableCpus / 2 < 1 ? 1 : usableCpus / 2; }

void handleRequestTask(WorkerPool* pool, TaskExecutable task) {
  if (pool) {
    pool->submit(std::move(task));
    return;
  }
  std::thread([task = std::move(task)] { runGuarded("socketHandler", task); }).detach();
}

}  // namespace gl
