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
    WorkerPool pool(1, 10ms);
    pool.Post([released, &finished] {
      released.wait();
      finished.set_value();
    });
  }  // returns with the task still running
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace core
