#include "http/worker_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

namespace {

// Starting a thread costs more than most requests: an idle thread waits this
// long for work before it ends.
constexpr auto kIdleTime = std::chrono::seconds(30);

}  // namespace

struct WorkerPool::State {
  // Where an idle thread receives its next task.
  struct Slot {
    std::condition_variable ready;
    std::function<void()> task;
  };

  std::mutex mu;
  std::condition_variable gone_cv;
  std::deque<std::function<void()>> tasks;  // posted while no thread was idle
  // The thread idle the shortest time is last: it is the one most likely to
  // have its stack in the cache, and the others time out when there is less work.
  std::vector<std::shared_ptr<Slot>> idle;
  int live = 0;
  bool stopping = false;

  // The thread holds the state itself, so that it may finish after the pool is gone.
  static void Work(std::shared_ptr<State> state) {
    auto slot = std::make_shared<Slot>();
    std::unique_lock lock(state->mu);
    for (;;) {
      while (!state->tasks.empty()) {
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        Run(lock, task);
      }
      if (state->stopping) break;
      state->idle.push_back(slot);
      slot->ready.wait_for(lock, kIdleTime, [&] { return slot->task || state->stopping; });
      if (!slot->task) {
        // Timed out or stopping: nobody handed this thread a task, so it is still among the idle.
        std::erase(state->idle, slot);
        break;
      }
      Run(lock, slot->task);
    }
    --state->live;
    state->gone_cv.notify_all();
  }

  static void Run(std::unique_lock<std::mutex>& lock, std::function<void()>& task) {
    auto running = std::move(task);
    task = nullptr;
    lock.unlock();
    running();
    running = nullptr;  // whatever the task holds is released before the thread waits again
    lock.lock();
  }
};

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  for (const auto& slot : state_->idle) slot->ready.notify_one();
  state_->gone_cv.wait(lock, [this] { return state_->live == 0; });
}

void WorkerPool::Post(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  if (!state_->idle.empty()) {
    std::shared_ptr<State::Slot> slot = std::move(state_->idle.back());
    state_->idle.pop_back();
    slot->task = std::move(task);
    lock.unlock();
    // Woken outside the lock, so that the thread does not wake only to wait for it.
    slot->ready.notify_one();
    return;
  }
  state_->tasks.push_back(std::move(task));
  ++state_->live;
  lock.unlock();
  std::thread(State::Work, state_).detach();
}

}  // namespace http
