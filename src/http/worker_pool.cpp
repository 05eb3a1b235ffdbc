#include "http/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace http {

namespace {

// Idle threads beyond this end at once instead of waiting for work.
constexpr int kMaxIdle = 8;

}  // namespace

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable gone_cv;
  std::deque<std::function<void()>> tasks;
  int idle = 0;
  int live = 0;
  bool stopping = false;

  // The thread holds the state itself, so that it may finish after the pool is gone.
  static void Work(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mu);
    for (;;) {
      while (!state->tasks.empty()) {
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // whatever the task holds is released before the thread waits again
        lock.lock();
      }
      if (state->stopping || state->idle >= kMaxIdle) break;
      ++state->idle;
      state->work_cv.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
      --state->idle;
    }
    --state->live;
    state->gone_cv.notify_all();
  }
};

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work_cv.notify_all();
  state_->gone_cv.wait(lock, [this] { return state_->live == 0; });
}

void WorkerPool::Post(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  if (state_->idle > static_cast<int>(state_->tasks.size()) - 1) {
    state_->work_cv.notify_one();
    return;
  }
  ++state_->live;
  std::thread(State::Work, state_).detach();
}

}  // namespace http
