#include "core/task_group.hpp"

#include <mutex>

#include "core/abort.hpp"

namespace core {

struct TaskGroup::State {
  std::function<void(Error)> cancel;
  std::mutex mu;
  Error first_error;
  std::exception_ptr first_abort;

  void Finish(Error err, std::exception_ptr abort) {
    bool failed = false;
    Error cause;
    {
      std::lock_guard lock(mu);
      if (abort && !first_abort && !first_error) {
        first_abort = abort;
        failed = true;
        cause = NewError("task aborted: " + FaultText(abort));
      } else if (err && !first_error && !first_abort) {
        first_error = err;
        failed = true;
        cause = err;
      }
    }
    if (failed) cancel(cause);
  }
};

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(WithCancelCause(parent)) {}

TaskGroup::TaskGroup(std::pair<Context, std::function<void(Error)>> ctx_and_cancel)
    : ctx_(std::move(ctx_and_cancel.first)), state_(std::make_shared<State>()) {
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
  threads_.emplace_back([state = state_, task = std::move(task)] {
    Error err;
    std::exception_ptr abort;
    try {
      err = task();
    } catch (...) {
      abort = std::current_exception();
    }
    state->Finish(std::move(err), std::move(abort));
  });
}

Error TaskGroup::Wait() {
  // Joined, not only finished: a task releases what it holds before Wait returns.
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  // Like a finished errgroup: the context has served its purpose.
  state_->cancel(Error());
  std::lock_guard lock(state_->mu);
  if (state_->first_abort) std::rethrow_exception(state_->first_abort);
  return state_->first_error;
}

}  // namespace core
