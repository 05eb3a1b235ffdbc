#pragma once
// WorkerPool: a fixed budget of threads for tasks that may block for long (a
// database call, a stream). At most `threads` tasks run at once, each on a
// thread of its own; further tasks wait, up to `max_queued`, and past that
// Post refuses them, so that the caller answers at once (503) instead of
// queueing without end. Threads start with the first tasks that need them
// and end after a while without work.
//
//   core::WorkerPool pool({.threads = 64, .max_queued = 1024});
//   if (!pool.Post([] { ... })) answer 503;
//
// The budget is fixed: a task that waits for something (a session, a client,
// another pool) keeps its thread. Whatever it waits for bounds that wait.
//
// Lanes share one pool between destinations that must not starve each other:
// a lane runs at most its own number of tasks at once, and lanes with tasks
// waiting take the free threads in turn, so that a lane whose tasks hang
// holds its own places and no more. Tasks of one lane start in the order
// they came.
//
//   auto lane = pool.NewLane(10);            // e.g. the logins to one host
//   auto ticket = pool.PostAbandonable(lane, [] { ... });
//
// A task whose poster stops waiting for it while it is blocked in a call that
// cannot be interrupted (a driver call on a silent network) may be abandoned:
// from then on its thread no longer counts against `threads`, so that the
// next task can run on a new one, for at most `max_abandoned` such threads at
// once. The abandoned task runs to its end on its own and keeps its place in
// its lane until then.
//
// A task never waits for another task of the same pool: one that did could
// wait for a task queued behind it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.hpp"

namespace core {

// What a task gets that its pool refused (see WorkerPool::Post).
const Error& ErrTaskRefused();

struct WorkerPoolLimits {
  int threads = 1;
  // Tasks waiting for a thread, over every lane; 0 or less: no limit.
  int max_queued = 0;
  // Threads of abandoned tasks beyond `threads`; 0 or less: an abandoned task keeps its thread's place.
  int max_abandoned = 0;
  // How long the pool's end waits for the tasks in progress and those queued
  // (none: as long as they take). Tasks still running then end on their own;
  // tasks still queued never run.
  std::optional<std::chrono::nanoseconds> end_wait;
};

class WorkerPool {
 public:
  // A queue of tasks with a limit of its own on how many run at once.
  class Lane;
  // A task posted with PostAbandonable, known to the pool while it is queued or runs.
  class Ticket;

  explicit WorkerPool(WorkerPoolLimits limits);
  explicit WorkerPool(int threads) : WorkerPool(WorkerPoolLimits{.threads = threads}) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A lane whose tasks run at most max_running at once (0 or less: only the pool's threads bound them).
  std::shared_ptr<Lane> NewLane(int max_running) const;

  // Takes the task to run in its turn. False, and the task destroyed unrun,
  // when the queue is full, the pool is ending, or no thread can be started
  // for it (the system's limit of threads is reached). Thread-safe.
  [[nodiscard]] bool Post(std::function<void()> task) const;
  // The same for a task that may be abandoned, in the pool's own lane or in a
  // lane of this pool; null when refused.
  [[nodiscard]] std::shared_ptr<Ticket> PostAbandonable(std::function<void()> task) const;
  [[nodiscard]] std::shared_ptr<Ticket> PostAbandonable(const std::shared_ptr<Lane>& lane,
                                                        std::function<void()> task) const;
  // A task still queued is taken out and destroyed unrun; a running one no
  // longer counts against the pool's threads (within max_abandoned) and ends
  // on its own; one that has ended, or whose pool has gone, is left alone.
  // Whether a running task was let go. Thread-safe.
  static bool Abandon(const std::shared_ptr<Ticket>& ticket);

  // Tasks running in abandoned threads now.
  int Abandoned() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace core
