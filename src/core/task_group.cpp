#include "core/task_group.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace core {

struct TaskGroup::State {
  std::function<void(Error)> cancel;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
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
        cause = NewError("task aborted");
      } else if (err && !first_error && !first_abort) {
        first_error = err;
        failed = true;
        cause = err;
      }
      --running;
      cv.notify_all();
    }
    if (failed) cancel(cause);
  }
};

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(WithCancelCause(parent)) {}

TaskGroup::TaskGroup(std::pair<Context, std::function<void(Error)>> ctx_and_cancel)
    : ctx_(std::move(ctx_and_cancel.first)), state_(std::make_shared<State>()) {
  state_->cancel = std::move(ctx_and_cancel.second);
}

void TaskGroup::Go(std::function<Error()> task) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  // Detached: the thread holds the shared state, so the group may be gone
  // before its tasks end (the run loop does not wait for its tasks).
  std::thread([state = state_, task = std::move(task)] {
    Error err;
    std::exception_ptr abort;
    try {
      err = task();
    } catch (...) {
      abort = std::current_exception();
    }
    state->Finish(std::move(err), std::move(abort));
  }).detach();
}

Error TaskGroup::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->running == 0; });
  // Like a finished errgroup: the context has served its purpose.
  state_->cancel(Error());
  if (state_->first_abort) std::rethrow_exception(state_->first_abort);
  return state_->first_error;
}

}  // namespace core
