#pragma once
// WorkerPool: at most `max_threads` threads for tasks that may block for long
// (a database call, a stream). A task goes to the thread that became idle
// last, or to a new thread while fewer than `max_threads` run; beyond that it
// waits in the order it came. Idle threads stay for the next tasks and end
// after a while without work, so that the count of threads stays bounded
// under any load and falls back when the load goes.
//
// A task never waits for another task of the same pool: one that did could
// wait for a task queued behind it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace core {

class WorkerPool {
 public:
  // end_wait: how long the destructor waits for the tasks in progress (none:
  // as long as they run); those still running then end on their own.
  explicit WorkerPool(int max_threads, std::optional<std::chrono::nanoseconds> end_wait = std::nullopt);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Thread-safe.
  void Post(std::function<void()> task) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::optional<std::chrono::nanoseconds> end_wait_;
};

}  // namespace core
