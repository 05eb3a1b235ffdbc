#pragma once
// WorkerPool: threads for handlers, which may block for long (a database
// call, a stream). A task never waits for a free thread: the pool starts a new
// one when none is idle, and keeps a few idle threads for the next requests.
// Internal to the server.

#include <functional>
#include <memory>

namespace http {

class WorkerPool {
 public:
  WorkerPool();
  // Waits for the tasks in progress.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace http
