#include "core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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
    WorkerPool pool(static_cast<int>(max_threads));
    for (int i = 0; i < tasks; ++i) {
      EXPECT_TRUE(pool.Post([&, i] {
        {
          std::lock_guard lock(mu);
          started.push_back(i);
        }
        most = std::max(most.load(), ++running);
        released.wait();
        --running;
      }));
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
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.Post([&] { ++ran; }));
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
    WorkerPool pool({.threads = 1, .end_wait = 10ms});
    ASSERT_TRUE(pool.Post([released, &finished] {
      released.wait();
      finished.set_value();
    }));
  }  // returns with the task still running
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
}

// A task that waits keeps its thread: the budget is fixed. Past the queue's
// room a task is refused at once, and released unrun.
TEST(WorkerPool, AFullQueueRefusesTheTaskAtOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  std::atomic<bool> first_started{false};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> held_by_refused = held;
  {
    WorkerPool pool({.threads = 1, .max_queued = 2});
    ASSERT_TRUE(pool.Post([&, released] {
      first_started = true;
      released.wait();
      ++ran;
    }));
    while (!first_started) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(pool.Post([&] { ++ran; }));
    EXPECT_TRUE(pool.Post([&] { ++ran; }));
    EXPECT_FALSE(pool.Post([&ran, held = std::move(held)] { ++ran; }));
    EXPECT_TRUE(held_by_refused.expired()) << "the refused task was released at once";
    release.set_value();
  }
  EXPECT_EQ(ran, 3);
}

// An abandoned task no longer holds its place: the next task runs on a new
// thread while it goes on, up to max_abandoned such threads; beyond, an
// abandoned task keeps its place. A queued task abandoned never runs.
TEST(WorkerPool, AnAbandonedTaskLeavesItsPlaceWithinTheLimit) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  std::atomic<bool> second_ran{false}, fourth_ran{false}, never_ran{false};
  const auto block = [&, released] {
    ++blocked;
    released.wait();
  };
  {
    WorkerPool pool({.threads = 1, .max_abandoned = 1});
    auto first = pool.PostAbandonable(block);
    ASSERT_TRUE(first);
    while (blocked < 1) std::this_thread::sleep_for(1ms);
    auto queued = pool.PostAbandonable([&] { never_ran = true; });
    ASSERT_TRUE(queued);
    pool.Abandon(queued);
    ASSERT_TRUE(pool.Post([&] { second_ran = true; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(second_ran) << "the first task holds the only place";
    pool.Abandon(first);
    while (!second_ran) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.Abandoned(), 1);

    auto third = pool.PostAbandonable(block);
    while (blocked < 2) std::this_thread::sleep_for(1ms);
    pool.Abandon(third);  // one abandoned thread already: it keeps its place
    ASSERT_TRUE(pool.Post([&] { fourth_ran = true; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fourth_ran) << "beyond max_abandoned an abandoned task keeps its place";
    release.set_value();
  }
  EXPECT_TRUE(fourth_ran);
  EXPECT_FALSE(never_ran);
}

// Lanes with tasks waiting take the free threads in turn, whatever the order
// the tasks came in; a lane at its limit holds its places and no more, also
// while its tasks are abandoned.
TEST(WorkerPool, LanesTakeTurnsAndHoldNoMoreThanTheirLimit) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<char> order;
  std::atomic<int> hung{0};
  {
    WorkerPool pool({.threads = 1, .max_abandoned = 2});
    auto hanging = pool.NewLane(2);
    auto first = pool.PostAbandonable(hanging, [&, released] {
      ++hung;
      released.wait();
    });
    while (hung < 1) std::this_thread::sleep_for(1ms);
    auto a = pool.NewLane(1);
    auto b = pool.NewLane(1);
    const auto record = [&](char lane) {
      return [&, lane] {
        std::lock_guard lock(mu);
        order.push_back(lane);
      };
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.PostAbandonable(a, record('a')));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.PostAbandonable(b, record('b')));
    auto second = pool.PostAbandonable(hanging, [&, released] {
      ++hung;
      released.wait();
    });
    auto third = pool.PostAbandonable(hanging, [&] { ++hung; });
    // The hanging lane's task leaves the only thread; the others go on without it.
    pool.Abandon(first);
    while (hung < 2) std::this_thread::sleep_for(1ms);
    pool.Abandon(second);
    for (;;) {
      std::lock_guard lock(mu);
      if (order.size() == 6) break;
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(hung, 2) << "the hanging lane's third task waits for one of its two places";
    release.set_value();
  }
  EXPECT_EQ(hung, 3);
  EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'a', 'b', 'a', 'b'}));
}

// Where the system lets no thread start (a container's limit of processes),
// a task is refused when no thread of the pool can take it, and queued for
// one that works otherwise; the process goes on. Runs in a child process as
// an unprivileged user, since the limit does not bind root.
TEST(WorkerPool, AThreadThatCannotStartIsRefusedNeverFatal) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts a thread of its own, which the limit counts";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the child as a user of its own";
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A user nothing else runs as: the limit counts this process alone.
    constexpr uid_t kUser = 54321;
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(10);
    const rlimit two{.rlim_cur = 2, .rlim_max = 2};  // this thread and one more
    if (::setrlimit(RLIMIT_NPROC, &two) != 0) ::_exit(11);
    std::atomic<int> ran{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
      WorkerPool pool(4);
      if (!pool.Post([&, released] {
            released.wait();
            ++ran;
          })) {
        ::_exit(12);
      }
      // No second thread can start: the first thread takes it in its turn.
      if (!pool.Post([&] { ++ran; })) ::_exit(13);
      release.set_value();
    }
    if (ran != 2) ::_exit(14);
    {
      const rlimit one{.rlim_cur = 1, .rlim_max = 1};
      if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(15);
      WorkerPool pool(4);
      // No thread at all: nothing could ever run it.
      if (pool.Post([&] { ++ran; })) ::_exit(16);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the _exit codes of the child";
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
    WorkerPool pool({.threads = 1, .end_wait = 10ms});
    ASSERT_TRUE(pool.Post([&, released] {
      first_started = true;
      released.wait();
      first_finished.set_value();
    }));
    ASSERT_TRUE(pool.Post([&queued_ran, held = std::move(held)] { queued_ran = true; }));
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
    WorkerPool pool({.threads = 3, .end_wait = 1ms});
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.Post([&ran] { ran = true; }));
    while (!ran) std::this_thread::sleep_for(100us);
    for (int task = 0; task < 2; ++task) ASSERT_TRUE(pool.Post([] { std::this_thread::sleep_for(1ms); }));
  }
}

}  // namespace
}  // namespace core
