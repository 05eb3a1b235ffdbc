#include "core/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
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

const Error& ErrTaskRefused() {
  static const Error err = NewError("no thread free for the task: the pool's queue is full or no thread could start");
  return err;
}

// The lanes and tickets are guarded by the lock of their pool's state.
class WorkerPool::Lane {
 public:
  explicit Lane(int max_running) : max_running(max_running) {}

  bool HasRoom() const { return max_running <= 0 || running < max_running; }
  bool Runnable() const { return !queued.empty() && HasRoom(); }

  const int max_running;
  int running = 0;  // abandoned tasks among them, until they end
  std::deque<std::shared_ptr<Ticket>> queued;
  bool in_turn = false;  // among the lanes that take the next free thread in turn
};

class WorkerPool::Ticket {
 public:
  Ticket(std::weak_ptr<State> pool, std::shared_ptr<Lane> lane, std::function<void()> task)
      : pool(std::move(pool)), lane(std::move(lane)), task(std::move(task)) {}

  enum class Stage { kQueued, kRunning, kEnded };
  const std::weak_ptr<State> pool;
  const std::shared_ptr<Lane> lane;
  std::function<void()> task;
  Stage stage = Stage::kQueued;
  bool abandoned = false;
};

struct WorkerPool::State : std::enable_shared_from_this<State> {
  using Job = std::shared_ptr<Ticket>;

  // Where an idle thread receives its next task.
  struct Slot {
    std::condition_variable ready;
    Job job;
  };

  explicit State(const WorkerPoolLimits& limits)
      : threads(std::max(limits.threads, 1)),
        max_queued(std::max(limits.max_queued, 0)),
        max_abandoned(std::max(limits.max_abandoned, 0)),
        end_wait(limits.end_wait) {}

  const int threads;
  const int max_queued;
  const int max_abandoned;
  const std::optional<std::chrono::nanoseconds> end_wait;
  const std::shared_ptr<Lane> own_lane = std::make_shared<Lane>(0);
  std::mutex mu;
  std::vector<std::weak_ptr<Lane>> lanes;  // made by NewLane, for the pool's end
  std::condition_variable gone_cv;
  // Lanes with a task that may start, in the order they take free threads.
  std::deque<std::shared_ptr<Lane>> turns;
  int queued = 0;  // tasks waiting, over every lane
  // The thread idle the shortest time is last: it is the one most likely to
  // have its stack in the cache, and the others time out when there is less work.
  std::vector<std::shared_ptr<Slot>> idle;
  int live = 0;       // threads started and not yet ended
  int abandoned = 0;  // threads running an abandoned task
  bool stopping = false;
  bool left = false;  // the pool's end left the threads still running to end on their own
  // Threads are joined, not left to end on their own: a thread that ended
  // has released what the system keeps for it (a database client's thread
  // state), which a process ending beside it might otherwise find unreleased.
  std::unordered_map<std::thread::id, std::thread> running_threads;
  std::vector<std::thread> ended;  // to be joined

  int Working() const { return live - abandoned; }
  bool MayStartThread() const { return Working() < threads; }

  void OfferTurnLocked(const std::shared_ptr<Lane>& lane) {
    if (lane->in_turn || !lane->Runnable()) return;
    lane->in_turn = true;
    turns.push_back(lane);
  }

  // The next task to start, its lane's turn passed on; none when no lane has one.
  Job TakeNextLocked() {
    while (!turns.empty()) {
      std::shared_ptr<Lane> lane = std::move(turns.front());
      turns.pop_front();
      lane->in_turn = false;
      if (!lane->Runnable()) continue;  // emptied by an abandoned task since it took its turn
      Job job = std::move(lane->queued.front());
      lane->queued.pop_front();
      --queued;
      ++lane->running;
      job->stage = Ticket::Stage::kRunning;
      OfferTurnLocked(lane);
      return job;
    }
    return nullptr;
  }

  // A task taken that could not start goes back to the head of its lane.
  void PutBackLocked(Job job) {
    const std::shared_ptr<Lane>& lane = job->lane;
    --lane->running;
    job->stage = Ticket::Stage::kQueued;
    lane->queued.push_front(std::move(job));
    ++queued;
    if (lane->in_turn) std::erase(turns, lane);
    lane->in_turn = true;
    turns.push_front(lane);
  }

  // Hands waiting tasks to idle threads, or to new ones, as far as the budget
  // allows; false when a thread could not be started. The caller holds the lock.
  bool DispatchLocked() {
    for (;;) {
      if (!idle.empty()) {
        Job job = TakeNextLocked();
        if (!job) return true;
        std::shared_ptr<Slot> slot = std::move(idle.back());
        idle.pop_back();
        slot->job = std::move(job);
        slot->ready.notify_one();
        continue;
      }
      if (!MayStartThread()) return true;
      Job job = TakeNextLocked();
      if (!job) return true;
      if (!StartThreadLocked(job)) {
        PutBackLocked(std::move(job));
        return false;
      }
    }
  }

  // Started under the lock, so that it is among the threads before it can
  // end; false when the system refused the thread.
  bool StartThreadLocked(const Job& first) {
    try {
      std::thread thread(&State::Work, shared_from_this(), first);
      ++live;
      running_threads.emplace(thread.get_id(), std::move(thread));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void EndTaskLocked(const Job& job) {
    job->stage = Ticket::Stage::kEnded;
    if (job->abandoned) --abandoned;
    --job->lane->running;
    OfferTurnLocked(job->lane);
  }

  // The thread holds the state itself, so that it may finish after the pool is gone.
  static void Work(std::shared_ptr<State> state, Job job) {
    auto slot = std::make_shared<Slot>();
    std::unique_lock lock(state->mu);
    for (;;) {
      std::function<void()> task = std::move(job->task);
      lock.unlock();
      task();
      task = nullptr;  // whatever the task holds is released before the thread waits again
      lock.lock();
      state->EndTaskLocked(job);
      job = nullptr;
      // A thread started in place of this one while it was abandoned: one of
      // them goes, and what its task's end let start goes to an idle one.
      if (state->Working() > state->threads) {
        state->DispatchLocked();
        break;
      }
      if ((job = state->TakeNextLocked())) continue;
      if (state->stopping) break;
      state->idle.push_back(slot);
      slot->ready.wait_for(lock, kIdleTime, [&] { return slot->job || state->stopping; });
      if (!slot->job) {
        // Timed out or stopping: nobody handed this thread a task, so it is still among the idle.
        std::erase(state->idle, slot);
        break;
      }
      job = std::exchange(slot->job, nullptr);
    }
    --state->live;
    if (!state->left) {
      auto self = state->running_threads.find(std::this_thread::get_id());
      state->ended.push_back(std::move(self->second));
      state->running_threads.erase(self);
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

  Job Post(const std::shared_ptr<Lane>& lane, std::function<void()> task) {
    auto job = std::make_shared<Ticket>(weak_from_this(), lane, std::move(task));
    std::unique_lock lock(mu);
    JoinEnded(lock);
    if (stopping) return nullptr;
    if (turns.empty() && lane->queued.empty() && lane->HasRoom() && !idle.empty()) {
      std::shared_ptr<Slot> slot = std::move(idle.back());
      idle.pop_back();
      ++lane->running;
      job->stage = Ticket::Stage::kRunning;
      slot->job = job;
      lock.unlock();
      // Woken outside the lock, so that the thread does not wake only to wait for it.
      slot->ready.notify_one();
      return job;
    }
    const bool may_run_now = lane->HasRoom() && lane->queued.empty() && (!idle.empty() || MayStartThread());
    if (!may_run_now && max_queued > 0 && queued >= max_queued) return nullptr;
    lane->queued.push_back(job);
    ++queued;
    OfferTurnLocked(lane);
    // Without a thread to start, the task stays queued only when a working
    // thread will take it in its turn.
    if (!DispatchLocked() && Working() == 0) {
      RemoveQueuedLocked(*job);
      return nullptr;
    }
    return job;
  }

  void RemoveQueuedLocked(Ticket& job) {
    std::erase_if(job.lane->queued, [&job](const Job& queued_job) { return queued_job.get() == &job; });
    --queued;
    job.stage = Ticket::Stage::kEnded;
  }
};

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
  std::vector<std::function<void()>> dropped;
  std::vector<std::shared_ptr<Lane>> lanes{state_->own_lane};
  for (const auto& weak : state_->lanes) {
    if (auto lane = weak.lock()) lanes.push_back(std::move(lane));
  }
  for (const auto& lane : lanes) {
    for (const auto& job : lane->queued) {
      job->stage = Ticket::Stage::kEnded;
      dropped.push_back(std::move(job->task));
    }
    lane->queued.clear();
  }
  state_->turns.clear();
  state_->queued = 0;
  state_->left = true;
  std::vector<std::thread> joining = std::exchange(state_->ended, {});
  std::unordered_map<std::thread::id, std::thread> leaving = std::exchange(state_->running_threads, {});
  lock.unlock();
  for (std::thread& thread : joining) thread.join();
  for (auto& [id, thread] : leaving) thread.detach();
}

std::shared_ptr<WorkerPool::Lane> WorkerPool::NewLane(int max_running) const {
  auto lane = std::make_shared<Lane>(max_running);
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->lanes, [](const std::weak_ptr<Lane>& gone) { return gone.expired(); });
  state_->lanes.push_back(lane);
  return lane;
}

bool WorkerPool::Post(std::function<void()> task) const {
  return state_->Post(state_->own_lane, std::move(task)) != nullptr;
}

std::shared_ptr<WorkerPool::Ticket> WorkerPool::PostAbandonable(std::function<void()> task) const {
  return state_->Post(state_->own_lane, std::move(task));
}

std::shared_ptr<WorkerPool::Ticket> WorkerPool::PostAbandonable(const std::shared_ptr<Lane>& lane,
                                                                std::function<void()> task) const {
  return state_->Post(lane, std::move(task));
}

bool WorkerPool::Abandon(const std::shared_ptr<Ticket>& ticket) {
  const std::shared_ptr<State> state = ticket->pool.lock();
  if (!state) return false;
  std::function<void()> unrun;  // destroyed once the lock is let go
  std::lock_guard lock(state->mu);
  switch (ticket->stage) {
    case Ticket::Stage::kQueued:
      state->RemoveQueuedLocked(*ticket);
      unrun = std::move(ticket->task);
      return false;
    case Ticket::Stage::kRunning:
      if (ticket->abandoned || state->abandoned >= state->max_abandoned) return false;
      ticket->abandoned = true;
      ++state->abandoned;
      state->DispatchLocked();
      return true;
    case Ticket::Stage::kEnded:
      return false;
  }
  return false;
}

int WorkerPool::Abandoned() const {
  std::lock_guard lock(state_->mu);
  return state_->abandoned;
}

}  // namespace core
