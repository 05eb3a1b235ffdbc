#include "core/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/abort.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;

// The same behaviour whether the tasks run on threads of their own or on a pool.
class TaskGroupTest : public ::testing::TestWithParam<bool> {
 protected:
  TaskGroup Group(const Context& parent) { return GetParam() ? TaskGroup(parent, pool_) : TaskGroup(parent); }

  WorkerPool pool_{4};
};

TEST_P(TaskGroupTest, FirstErrorCancelsTheOthersAndIsReturned) {
  TaskGroup group = Group(Context::Background());
  Error first = NewError("page failed");
  std::atomic<bool> other_saw_cancel{false};
  group.Go([&] {
    other_saw_cancel = group.context().WaitFor(10s);
    return NewError("count failed later");
  });
  group.Go([first] { return first; });
  EXPECT_EQ(group.Wait(), first);
  EXPECT_TRUE(other_saw_cancel);
  EXPECT_EQ(group.context().Cause(), first);
}

TEST_P(TaskGroupTest, AbortIsCaughtCancelsAndIsRaisedByWait) {
  TaskGroup group = Group(Context::Background());
  group.Go([]() -> Error { throw Abort("boom"); });
  group.Go([&] {
    group.context().Wait();
    return Error();
  });
  EXPECT_THROW(group.Wait(), Abort);
}

TEST_P(TaskGroupTest, AllSucceedGivesNoError) {
  TaskGroup group = Group(Context::Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) group.Go([&] {
      ++ran;
      return Error();
    });
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(ran, 5);
}

TEST(TaskGroup, EndsWithItsParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent);
  cancel();
  EXPECT_TRUE(group.context().Done());
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndPool, TaskGroupTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnAPool" : "OnThreads"; });

}  // namespace
}  // namespace core
