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

TEST(WorkerPool, AtMostMaxThreadsRunTheRestWaitInTheOrderTheyCame) {
  std::atomic<int> running{0}, most{0};
  std::mutex mu;
  std::vector<int> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  {
    WorkerPool pool(2);
    for (int i = 0; i < 6; ++i) {
      pool.Post([&, i] {
        {
          std::lock_guard lock(mu);
          started.push_back(i);
        }
        most = std::max(most.load(), ++running);
        released.wait();
        --running;
        ++done;
      });
    }
    while (running < 2) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(started.size(), 2u) << "the others wait for a thread";
    release.set_value();
  }  // waits for the tasks
  EXPECT_EQ(done, 6);
  EXPECT_EQ(most, 2);
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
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
  EXPECT_EQ(ThreadCount(), before);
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
