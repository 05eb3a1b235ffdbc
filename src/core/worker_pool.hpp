#pragma once
// WorkerPool: threads for tasks that may block for long (a database call, a
// stream). At most `max_running` tasks run at once; a task goes to the thread
// that became idle last, or to a new thread, and beyond the limit it waits in
// the order it came. Idle threads stay for the next tasks and end after a
// while without work, so that the count of threads stays bounded under any
// load and falls back when the load goes.
//
// A task that waits for something outside the pool (a database session, a
// client, tasks of another pool) says so with a Waiting scope: while it waits
// it does not count against `max_running`, and the tasks queued behind it
// start on up to `max_waiting` more threads. One silent peer then holds
// threads that wait, not the places of the tasks that would run.
//
//   core::WorkerPool pool({.max_running = 64, .max_waiting = 960});
//   pool.Post([] {
//     core::WorkerPool::Waiting waiting;  // until the session comes
//     ...
//   });
//
// A task never waits for another task of the same pool: one that did could
// wait for a task queued behind it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace core {

struct WorkerPoolLimits {
  int max_running = 1;
  // Threads beyond max_running, for tasks inside a Waiting scope; 0: none,
  // a waiting task keeps its place.
  int max_waiting = 0;
  // How long the pool's end waits for the tasks in progress and those queued
  // (none: as long as they take). Tasks still running then end on their own;
  // tasks still queued never run.
  std::optional<std::chrono::nanoseconds> end_wait;
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolLimits limits);
  explicit WorkerPool(int max_running) : WorkerPool(WorkerPoolLimits{.max_running = max_running}) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Thread-safe.
  void Post(std::function<void()> task) const;

  // Declared on the stack of a task while it waits for something outside its
  // pool. No effect on a thread that is not a pool's, nested in another
  // Waiting, or in a pool without max_waiting.
  class Waiting {
   public:
    Waiting();
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    bool counted_ = false;
  };

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace core
