#include "core/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core {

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
  const int max_threads;
  int live = 0;
  int busy = 0;  // threads running a task
  bool stopping = false;
  // Threads are joined, not left to end on their own: a thread that ended
  // has released what the system keeps for it (a database client's thread
  // state), which a process ending beside it might otherwise find unreleased.
  std::unordered_map<std::thread::id, std::thread> running;
  std::vector<std::thread> ended;  // to be joined

  explicit State(int max) : max_threads(max) {}

  // The thread holds the state itself, so that it may finish after the pool is gone.
  static void Work(std::shared_ptr<State> state) {
    auto slot = std::make_shared<Slot>();
    std::unique_lock lock(state->mu);
    for (;;) {
      while (!state->tasks.empty()) {
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        state->Run(lock, task);
      }
      if (state->stopping) break;
      state->idle.push_back(slot);
      slot->ready.wait_for(lock, kIdleTime, [&] { return slot->task || state->stopping; });
      if (!slot->task) {
        // Timed out or stopping: nobody handed this thread a task, so it is still among the idle.
        std::erase(state->idle, slot);
        break;
      }
      state->Run(lock, slot->task);
    }
    --state->live;
    // Not among the running once the pool's end has left it to end on its own.
    if (auto self = state->running.find(std::this_thread::get_id()); self != state->running.end()) {
      state->ended.push_back(std::move(self->second));
      state->running.erase(self);
    }
    state->gone_cv.notify_all();
  }

  // Joins the threads that ended; the caller holds the lock, which it lets go meanwhile.
  void JoinEnded(std::unique_lock<std::mutex>& lock) {
    if (ended.empty()) return;
    std::vector<std::thread> joining = std::exchange(ended, {});
    lock.unlock();
    for (std::thread& thread : joining) thread.join();
    lock.lock();
  }

  void Run(std::unique_lock<std::mutex>& lock, std::function<void()>& task) {
    auto running = std::move(task);
    task = nullptr;
    ++busy;
    if (stopping) gone_cv.notify_all();  // the pool's end waits for idle threads only
    lock.unlock();
    running();
    running = nullptr;  // whatever the task holds is released before the thread waits again
    lock.lock();
    --busy;
  }
};

WorkerPool::WorkerPool(int max_threads, std::optional<std::chrono::nanoseconds> end_wait)
    : state_(std::make_shared<State>(std::max(max_threads, 1))), end_wait_(end_wait) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  for (const auto& slot : state_->idle) slot->ready.notify_one();
  // Idle threads end at once; ending here, they take what the system keeps for
  // them (the database client's thread state) with them.
  state_->gone_cv.wait(lock, [this] { return state_->live == state_->busy; });
  const auto none_left = [this] { return state_->live == 0; };
  if (end_wait_) {
    state_->gone_cv.wait_for(lock, *end_wait_, none_left);
  } else {
    state_->gone_cv.wait(lock, none_left);
  }
  state_->JoinEnded(lock);
  // Still running after the wait: they end on their own, holding the state.
  for (auto& [id, thread] : state_->running) thread.detach();
  state_->running.clear();
}

void WorkerPool::Post(std::function<void()> task) const {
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
  state_->JoinEnded(lock);
  // A thread that is busy takes the task when it is done.
  if (state_->live >= state_->max_threads) return;
  ++state_->live;
  // Started under the lock, so that it is among the running before it can end.
  std::thread thread(State::Work, state_);
  state_->running.emplace(thread.get_id(), std::move(thread));
}

}  // namespace core
