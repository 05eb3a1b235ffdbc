#include "amqp/worker_threads.hpp"

namespace amqp {

WorkerThreads::~WorkerThreads() {
  for (Worker& worker : workers_) worker.thread.join();
}

void WorkerThreads::JoinEndedLocked() {
  // An ended thread has nothing left to do but return: joining it is quick.
  workers_.remove_if([](Worker& worker) {
    if (!worker.ended) return false;
    worker.thread.join();
    return true;
  });
}

void WorkerThreads::Start(std::function<void()> work) {
  std::lock_guard lock(mu_);
  JoinEndedLocked();
  Worker& worker = workers_.emplace_back();
  ++running_;
  // The thread records its end under the lock held here, so never before
  // its handle is stored.
  worker.thread = std::thread([this, &worker, work = std::move(work)] {
    work();
    std::lock_guard end_lock(mu_);
    worker.ended = true;
    --running_;
    changed_.notify_all();
  });
}

bool WorkerThreads::WaitIdle(const core::Context& ctx) {
  core::Subscription on_done = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return running_ == 0 || ctx.Done(); });
  return running_ == 0;
}

}  // namespace amqp
