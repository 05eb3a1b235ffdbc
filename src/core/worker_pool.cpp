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

struct WorkerPool::State : std::enable_shared_from_this<State> {
  // Where an idle thread receives its next task.
  struct Slot {
    std::condition_variable ready;
    std::function<void()> task;
  };

  // The pool whose task the current thread runs, and how deep in Waiting scopes it is.
  static thread_local State* current;
  static thread_local int waiting_depth;

  explicit State(const WorkerPoolLimits& limits)
      : max_running(std::max(limits.max_running, 1)),
        max_waiting(std::max(limits.max_waiting, 0)),
        end_wait(limits.end_wait) {}

  const int max_running;
  const int max_waiting;
  const std::optional<std::chrono::nanoseconds> end_wait;
  std::mutex mu;
  std::condition_variable gone_cv;
  std::deque<std::function<void()>> tasks;  // posted while no task could start
  // The thread idle the shortest time is last: it is the one most likely to
  // have its stack in the cache, and the others time out when there is less work.
  std::vector<std::shared_ptr<Slot>> idle;
  int live = 0;     // threads started and not yet ended
  int busy = 0;     // threads given a task, the waiting ones among them
  int waiting = 0;  // busy threads inside a Waiting scope
  bool stopping = false;
  bool abandoned = false;  // the pool's end left the threads still running to end on their own
  // Threads are joined, not left to end on their own: a thread that ended
  // has released what the system keeps for it (a database client's thread
  // state), which a process ending beside it might otherwise find unreleased.
  std::unordered_map<std::thread::id, std::thread> threads;
  std::vector<std::thread> ended;  // to be joined

  bool MayStartTask() const { return busy - waiting < max_running; }

  // Hands queued tasks to idle threads, or to new ones, as far as the limits
  // allow. The caller holds the lock.
  void DispatchLocked() {
    while (!tasks.empty() && MayStartTask()) {
      if (!idle.empty()) {
        std::shared_ptr<Slot> slot = std::move(idle.back());
        idle.pop_back();
        slot->task = TakeQueuedLocked();
        slot->ready.notify_one();
        continue;
      }
      if (live >= max_running + max_waiting) return;
      StartThreadLocked(TakeQueuedLocked());
    }
  }

  std::function<void()> TakeQueuedLocked() {
    std::function<void()> task = std::move(tasks.front());
    tasks.pop_front();
    ++busy;
    return task;
  }

  // Started under the lock, so that it is among the threads before it can end.
  void StartThreadLocked(std::function<void()> first) {
    ++live;
    std::thread thread(&State::Work, shared_from_this(), std::move(first));
    threads.emplace(thread.get_id(), std::move(thread));
  }

  // The thread holds the state itself, so that it may finish after the pool is gone.
  static void Work(std::shared_ptr<State> state, std::function<void()> task) {
    current = state.get();
    auto slot = std::make_shared<Slot>();
    std::unique_lock lock(state->mu);
    for (;;) {
      lock.unlock();
      task();
      task = nullptr;  // whatever the task holds is released before the thread waits again
      lock.lock();
      --state->busy;
      if (!state->tasks.empty() && state->MayStartTask()) {
        task = state->TakeQueuedLocked();
        continue;
      }
      if (state->stopping) break;
      state->idle.push_back(slot);
      slot->ready.wait_for(lock, kIdleTime, [&] { return slot->task || state->stopping; });
      if (!slot->task) {
        // Timed out or stopping: nobody handed this thread a task, so it is still among the idle.
        std::erase(state->idle, slot);
        break;
      }
      task = std::exchange(slot->task, nullptr);
    }
    --state->live;
    if (!state->abandoned) {
      auto self = state->threads.find(std::this_thread::get_id());
      state->ended.push_back(std::move(self->second));
      state->threads.erase(self);
    }
    state->gone_cv.notify_all();
    current = nullptr;
  }

  // Joins the threads that ended; the caller holds the lock, which it lets go meanwhile.
  void JoinEnded(std::unique_lock<std::mutex>& lock) {
    if (ended.empty()) return;
    std::vector<std::thread> joining = std::exchange(ended, {});
    lock.unlock();
    for (std::thread& thread : joining) thread.join();
    lock.lock();
  }
};

thread_local WorkerPool::State* WorkerPool::State::current = nullptr;
thread_local int WorkerPool::State::waiting_depth = 0;

WorkerPool::WorkerPool(WorkerPoolLimits limits) : state_(std::make_shared<State>(limits)) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  // Idle threads end at once; busy ones take what is queued, then end.
  for (const auto& slot : state_->idle) slot->ready.notify_one();
  const auto none_left = [this] { return state_->live == 0; };
  if (state_->end_wait) {
    state_->gone_cv.wait_for(lock, *state_->end_wait, none_left);
  } else {
    state_->gone_cv.wait(lock, none_left);
  }
  // What has not started by now never runs: it may hold on to what goes with
  // the pool's owner. Threads still running end on their own, holding the state.
  std::deque<std::function<void()>> dropped = std::exchange(state_->tasks, {});
  state_->abandoned = true;
  std::vector<std::thread> joining = std::exchange(state_->ended, {});
  std::unordered_map<std::thread::id, std::thread> leaving = std::exchange(state_->threads, {});
  lock.unlock();
  for (std::thread& thread : joining) thread.join();
  for (auto& [id, thread] : leaving) thread.detach();
}

void WorkerPool::Post(std::function<void()> task) const {
  std::unique_lock lock(state_->mu);
  if (state_->tasks.empty() && state_->MayStartTask() && !state_->idle.empty()) {
    std::shared_ptr<State::Slot> slot = std::move(state_->idle.back());
    state_->idle.pop_back();
    slot->task = std::move(task);
    ++state_->busy;
    lock.unlock();
    // Woken outside the lock, so that the thread does not wake only to wait for it.
    slot->ready.notify_one();
    return;
  }
  state_->tasks.push_back(std::move(task));
  state_->JoinEnded(lock);
  state_->DispatchLocked();
}

WorkerPool::Waiting::Waiting() {
  State* state = State::current;
  if (state == nullptr || state->max_waiting == 0 || State::waiting_depth++ > 0) return;
  counted_ = true;
  std::lock_guard lock(state->mu);
  ++state->waiting;
  state->DispatchLocked();
}

WorkerPool::Waiting::~Waiting() {
  State* state = State::current;
  if (state == nullptr || state->max_waiting == 0) return;
  --State::waiting_depth;
  if (!counted_) return;
  std::lock_guard lock(state->mu);
  --state->waiting;
}

}  // namespace core
