#include "core/task_group.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace core {

struct TaskGroup::State {
  std::function<void(Error)> cancel;
  std::mutex mu;
  Error first_error;
  std::exception_ptr first_abort;
  int pooled = 0;  // tasks on the pool that have not ended
  std::condition_variable pooled_ended;

  void Finish(Error err, std::exception_ptr abort) {
    bool failed = false;
    Error cause;
    {
      std::lock_guard lock(mu);
      if (abort && !first_abort && !first_error) {
        first_abort = abort;
        failed = true;
        cause = NewError("task aborted");
      } else if (err && !first_error && !first_abort) {
        first_error = err;
        failed = true;
        cause = err;
      }
    }
    if (failed) cancel(cause);
  }
};

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(WithCancelCause(parent), nullptr) {}

TaskGroup::TaskGroup(const Context& parent, const WorkerPool& pool) : TaskGroup(WithCancelCause(parent), &pool) {}

TaskGroup::TaskGroup(std::pair<Context, std::function<void(Error)>> ctx_and_cancel, const WorkerPool* pool)
    : ctx_(std::move(ctx_and_cancel.first)), state_(std::make_shared<State>()), pool_(pool) {
  state_->cancel = std::move(ctx_and_cancel.second);
}

TaskGroup::~TaskGroup() {
  // The tasks hold the shared state; those not waited for end on their own
  // (the run loop never waits for its tasks).
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.detach();
  }
}

void TaskGroup::Go(std::function<Error()> task) {
  auto run = [state = state_, task = std::move(task)] {
    Error err;
    std::exception_ptr abort;
    try {
      err = task();
    } catch (...) {
      abort = std::current_exception();
    }
    state->Finish(std::move(err), std::move(abort));
  };
  if (!pool_) {
    threads_.emplace_back(std::move(run));
    return;
  }
  {
    std::lock_guard lock(state_->mu);
    ++state_->pooled;
  }
  pool_->Post([state = state_, run = std::move(run)]() mutable {
    {
      auto ending = std::move(run);  // the task and what it holds go before it counts as ended
      ending();
    }
    std::lock_guard lock(state->mu);
    if (--state->pooled == 0) state->pooled_ended.notify_all();
  });
}

Error TaskGroup::Wait() {
  // The tasks run on threads of their own or on another pool than that of the task waiting here.
  WorkerPool::Waiting waiting;
  // Joined, not only finished: a task releases what it holds before Wait returns.
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  std::unique_lock lock(state_->mu);
  state_->pooled_ended.wait(lock, [this] { return state_->pooled == 0; });
  // Like a finished errgroup: the context has served its purpose.
  state_->cancel(Error());
  if (state_->first_abort) std::rethrow_exception(state_->first_abort);
  return state_->first_error;
}

}  // namespace core
