#include "core/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/abort.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, FirstErrorCancelsTheOthersAndIsReturned) {
  TaskGroup group(Context::Background());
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

TEST(TaskGroup, AbortIsCaughtCancelsAndIsRaisedByWait) {
  TaskGroup group(Context::Background());
  group.Go([]() -> Error { throw Abort("boom"); });
  group.Go([&] {
    group.context().Wait();
    return Error();
  });
  EXPECT_THROW(group.Wait(), Abort);
}

TEST(TaskGroup, AllSucceedGivesNoError) {
  TaskGroup group(Context::Background());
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

}  // namespace
}  // namespace core
