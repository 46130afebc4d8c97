// A bounded lane of background tasks of one kind (submissions of intervals,
// single trace uploads, partner claims). Each task runs on a thread of its
// own as before, but at most `maxRunning` of them at once; a task that finds
// them all busy waits in a first-in-first-out list of at most `maxWaiting`,
// from which every finishing thread takes the next one itself. When that
// list is full the oldest waiting task is dropped (destroyed without
// running) to make room for the newest, so a backend or a task that never
// finishes cannot pile up threads and their data without bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace gl {

class TaskLane {
 public:
  using Task = std::function<void()>;
  // Starts a thread that runs `body` (the daemon's: a detached thread under
  // the fault guard with the lane's routine name).
  using Starter = std::function<void(std::function<void()> body)>;

  TaskLane(size_t maxRunning, size_t maxWaiting, Starter start);
  TaskLane(const TaskLane&) = delete;
  TaskLane& operator=(const TaskLane&) = delete;

  // Runs `task` now on a new thread, or lets it wait. Gives the number of
  // waiting tasks dropped to make room for it (0 or 1).
  size_t post(Task task);

  // Takes the waiting tasks out, oldest first; the lane will not run them.
  std::deque<Task> takeWaiting();

  // Waits until no task runs or waits, or `deadline` passes; true when idle.
  bool waitIdle(std::chrono::steady_clock::time_point deadline);

  size_t running() const;
  size_t waiting() const;

 private:
  // A lane thread: runs its task, then the waiting ones until none is left.
  void drain(Task task);

  const size_t maxRunning_;
  const size_t maxWaiting_;
  Starter start_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::deque<Task> waiting_;
  size_t running_ = 0;
};

}  // namespace gl
