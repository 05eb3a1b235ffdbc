#include "core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), Canceled());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(parent.Err());
  cancel_parent();
  cancel_grandchild();
}

TEST(Context, ChildOfEndedParentEndsAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), Canceled());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  cancel();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded()) << "the first end stays";
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1s);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  cancel_parent();
  cancel_child();
}

TEST(Context, CauseIsKept) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  Error why = NewError("task failed");
  cancel(why);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(ctx.Err(), Canceled());
  EXPECT_EQ(ctx.Cause(), why);
  EXPECT_EQ(child.Cause(), why);
}

TEST(Context, ValuesAreFoundThroughDescendants) {
  static const ContextKey<std::string> name_key;
  static const ContextKey<int> other_key;
  Context with = WithValue(Context::Background(), name_key, std::string("x"));
  auto [child, cancel] = WithCancel(with);
  ASSERT_NE(child.Value(name_key), nullptr);
  EXPECT_EQ(*child.Value(name_key), "x");
  EXPECT_EQ(child.Value(other_key), nullptr);
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(with.Done());
}

TEST(Context, OnDoneRunsOnceAndCanBeReleased) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0}, released_calls{0};
  auto kept = ctx.OnDone([&] { ++calls; });
  auto dropped = ctx.OnDone([&] { ++released_calls; });
  dropped.Release();
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(released_calls, 0);
  int late = 0;
  auto after = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "an ended context calls at once";
}

// A waiter that sees the end and returns releases its callback while the
// cancelling thread may be running it: the release must wait, or the callback
// would use what the waiter has already let go.
TEST(Context, AReleaseWaitsForItsCallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> entered, proceed;
  std::shared_future<void> go = proceed.get_future().share();
  std::atomic<bool> returned{false};
  Subscription subscription = ctx.OnDone([&entered, go, &returned] {
    entered.set_value();
    go.wait();
    returned = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  entered.get_future().wait();
  std::thread releaser([&] {
    subscription.Release();
    EXPECT_TRUE(returned) << "the release returned while its callback still ran";
  });
  // Lets the releaser reach its release while the callback still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  proceed.set_value();
  releaser.join();
  canceller.join();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  canceller.join();
}

TEST(Context, BackgroundNeverEnds) {
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

}  // namespace
}  // namespace core
