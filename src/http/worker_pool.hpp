#pragma once
// WorkerPool: threads for handlers, which may block for long (a database
// call, a stream). A task never waits for a free thread: it goes to the
// thread that became idle last, or to a new thread when none is idle. Idle
// threads stay for the next tasks and end after a while without work.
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
