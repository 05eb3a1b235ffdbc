#include "core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;

// The threads of this process, as the system counts them.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Posts `tasks` tasks that record that they started and then wait for the
// release; returns the order in which they started and how many ran at most
// at once.
struct HeldRun {
  std::vector<int> started;
  int most = 0;
};

HeldRun RunHeldTasks(std::size_t max_threads, int tasks) {
  std::atomic<int> running{0}, most{0};
  std::mutex mu;
  std::vector<int> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    WorkerPool pool(max_threads);
    for (int i = 0; i < tasks; ++i) {
      pool.Post([&, i] {
        {
          std::lock_guard lock(mu);
          started.push_back(i);
        }
        most = std::max(most.load(), ++running);
        released.wait();
        --running;
      });
    }
    while (running < static_cast<int>(max_threads)) std::this_thread::sleep_for(1ms);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(started.size(), max_threads) << "the others wait for a thread";
    }
    release.set_value();
  }  // waits for the tasks
  return {started, most};
}

TEST(WorkerPool, AtMostMaxThreadsRunAtOnce) {
  const HeldRun run = RunHeldTasks(2, 6);
  EXPECT_EQ(run.started.size(), 6u);
  EXPECT_EQ(run.most, 2);
}

TEST(WorkerPool, WaitingTasksRunInTheOrderTheyCame) {
  // One thread: the order in which tasks start is the order they leave the queue.
  EXPECT_EQ(RunHeldTasks(1, 6).started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(WorkerPool, ItsThreadsAreGoneWithIt) {
  // A sanitizer starts a helper thread of its own at the first thread the
  // process creates; start one first so that it is counted in `before`.
  std::thread([] {}).join();
  const int before = ThreadCount();
  {
    WorkerPool pool(4);
    std::atomic<int> ran{0};
    for (int i = 0; i < 8; ++i) pool.Post([&] { ++ran; });
    while (ran < 8) std::this_thread::sleep_for(1ms);
  }
  // A joined thread leaves the count when the kernel has reaped it, a moment
  // after the join returns.
  int after = ThreadCount();
  for (int i = 0; i < 10'000 && after != before; ++i) {
    std::this_thread::sleep_for(1ms);
    after = ThreadCount();
  }
  EXPECT_EQ(after, before);
}

TEST(WorkerPool, ATaskStillRunningAfterTheEndWaitFinishesOnItsOwn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  {
    WorkerPool pool({.max_running = 1, .end_wait = 10ms});
    pool.Post([released, &finished] {
      released.wait();
      finished.set_value();
    });
  }  // returns with the task still running
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
}

// A task that waits for something outside the pool leaves its place to the
// next one; a pool without room for waiting tasks keeps it.
TEST(WorkerPool, ATaskThatWaitsOutsideThePoolLetsTheNextOneRun) {
  struct Case {
    int max_waiting;
    bool next_runs_meanwhile;
  };
  for (const Case& c : {Case{1, true}, Case{0, false}}) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first_waiting{false}, second_ran{false};
    {
      WorkerPool pool({.max_running = 1, .max_waiting = c.max_waiting});
      pool.Post([&] {
        WorkerPool::Waiting waiting;
        first_waiting = true;
        released.wait();
      });
      pool.Post([&] { second_ran = true; });
      while (!first_waiting) std::this_thread::sleep_for(1ms);
      if (c.next_runs_meanwhile) {
        while (!second_ran) std::this_thread::sleep_for(1ms);
      } else {
        // Nothing can start it but the end of the first task.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(second_ran) << "it ran while the first task held the only place";
      }
      release.set_value();
    }
    EXPECT_TRUE(second_ran) << c.max_waiting;
  }
}

// Waiting tasks take threads beyond max_running only up to max_waiting; a
// nested Waiting counts once.
TEST(WorkerPool, WaitingTasksTakeAtMostMaxWaitingMoreThreads) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0}, started{0};
  {
    WorkerPool pool({.max_running = 1, .max_waiting = 2});
    for (int i = 0; i < 4; ++i) {
      pool.Post([&] {
        ++started;
        WorkerPool::Waiting outer;
        WorkerPool::Waiting inner;
        ++waiting;
        released.wait();
      });
    }
    while (waiting < 3) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started, 3) << "one running place and two waiting ones";
    release.set_value();
  }
  EXPECT_EQ(started, 4);
}

// Tasks still queued when the end wait is over never run: they may hold on to
// what goes with the pool's owner. They are released with the pool.
TEST(WorkerPool, TasksStillQueuedAfterTheEndWaitNeverRun) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_started{false}, queued_ran{false};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> held_by_queued = held;
  std::promise<void> first_finished;
  {
    WorkerPool pool({.max_running = 1, .end_wait = 10ms});
    pool.Post([&, released] {
      first_started = true;
      released.wait();
      first_finished.set_value();
    });
    pool.Post([&queued_ran, held = std::move(held)] { queued_ran = true; });
    while (!first_started) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(held_by_queued.expired()) << "the queued task was released with the pool";
  release.set_value();
  first_finished.get_future().wait();
  EXPECT_FALSE(queued_ran);
}

// Tasks that end just as the end wait runs out, beside an idle thread that
// ends with the pool, again and again: each thread is joined or left to end
// on its own, never left unjoined (which aborts the process).
TEST(WorkerPool, EndsAsTheEndWaitRunsOutNeverAbort) {
  for (int i = 0; i < 200; ++i) {
    WorkerPool pool({.max_running = 3, .end_wait = 1ms});
    std::atomic<bool> ran{false};
    pool.Post([&ran] { ran = true; });
    while (!ran) std::this_thread::sleep_for(100us);
    for (int task = 0; task < 2; ++task) pool.Post([] { std::this_thread::sleep_for(1ms); });
  }
}

}  // namespace
}  // namespace core
