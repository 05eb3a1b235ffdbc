#pragma once
// WorkerThreads: the threads of a server's consumers, how many of them still
// run, and a wait, bounded by a context, until none does. Threads that have
// ended are joined when the next one starts, so a server that starts new
// consumers after every reconnection holds no more threads than it runs.
//
// Thread-safe. Destroying it waits for every thread to end.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "core/context.hpp"

namespace amqp {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  void Start(std::function<void()> work);
  // True once no thread runs; false when ctx ended first.
  bool WaitIdle(const core::Context& ctx);

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  void JoinEndedLocked();

  std::mutex mu_;
  std::condition_variable changed_;
  std::list<Worker> workers_;
  std::size_t running_ = 0;
};

}  // namespace amqp
