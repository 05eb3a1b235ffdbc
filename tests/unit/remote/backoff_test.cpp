#include "remote/backoff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "recording_logger.hpp"

namespace remote {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using testing::RecordingLogger;
using ::testing::StartsWith;

core::Context Cancelled() {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  return ctx;
}

// Whole seconds after 0, 1, 2, ... earlier waits.
std::vector<std::int64_t> Curve(double max_timeout, int waits) {
  std::vector<std::int64_t> curve;
  for (int n = 0; n < waits; ++n) curve.push_back(SigmoidWait(n, max_timeout).count());
  return curve;
}

TEST(SigmoidWait, FollowsTheCurveForEachMaximum) {
  const std::vector<std::int64_t> ones(10, 1);
  auto then = [&](std::vector<std::int64_t> rest) {
    std::vector<std::int64_t> curve = ones;
    curve.insert(curve.end(), rest.begin(), rest.end());
    return curve;
  };
  EXPECT_THAT(Curve(5, 24), ElementsAreArray(then({1, 1, 1, 2, 2, 3, 4, 4, 5, 5, 5, 5, 5, 5})));
  EXPECT_THAT(Curve(15, 24), ElementsAreArray(then({2, 2, 3, 5, 6, 8, 10, 11, 13, 14, 14, 15, 15, 15})));
  // A fractional maximum enters unrounded: 2.5 / 2 + 1 at the midpoint.
  EXPECT_EQ(SigmoidWait(15, 2.5).count(), 2);
  EXPECT_EQ(SigmoidWait(40, 2.5).count(), 3);
  // Only once the exponential term no longer changes 1 does the wait reach the maximum plus one.
  EXPECT_EQ(SigmoidWait(88, 15).count(), 15);
  EXPECT_EQ(SigmoidWait(89, 15).count(), 16);
}

TEST(BackoffRetry, EveryCallCountsAndLogsItsWaitEvenWhenTheContextHasEnded) {
  RecordingLogger logger;
  auto backoff = NewBackoff(15s, {BackoffWithLogger(&logger)});
  const core::Context ended = Cancelled();
  for (int call = 0; call < 16; ++call) {
    core::Error err = backoff->BackoffRetry(ended);
    EXPECT_EQ(err.Text(), "tools sigmoidBackoff BackoffRetry Done failed: " + core::Canceled().Text());
    EXPECT_TRUE(core::Is(err, core::Canceled()));
  }
  backoff.reset();  // its end waits for the lines
  const std::vector<testing::LoggedLine> lines = logger.Lines();
  ASSERT_EQ(lines.size(), 16U);
  EXPECT_EQ(lines.front().level, logging::Level::kInfo);
  EXPECT_EQ(lines.front().message, "Retrying in 1s\n");
  EXPECT_EQ(lines.back().message, "Retrying in 8s\n");
}

TEST(BackoffRetry, TheFirstWaitRunsOutWithoutError) {
  RecordingLogger logger;
  auto backoff = NewBackoff(5s, {BackoffWithLogger(&logger)});
  EXPECT_FALSE(backoff->BackoffRetry(core::Context::Background()));
  backoff.reset();
  EXPECT_THAT(logger.Messages(), ElementsAreArray({"Retrying in 1s\n"}));
}

// A logger that does not return until released, as one shipping to an absent broker.
class HeldLogger final : public Logger {
 public:
  void Release() { release_.Close(); }
  std::vector<std::string> Messages() const { return lines_.Messages(); }

 protected:
  void Write(const core::Context& ctx, logging::Level, std::string message) const override {
    release_.Receive(core::Context::Background());
    lines_.InfofWithCtx(ctx, "{}", message);
  }

 private:
  core::Channel<bool> release_;
  RecordingLogger lines_;
};

TEST(BackoffRetry, TheWaitDoesNotWaitForTheLogger) {
  HeldLogger logger;
  auto backoff = NewBackoff(15s, {BackoffWithLogger(&logger)});
  // Would never return if the line were written on the waiting thread.
  EXPECT_FALSE(backoff->BackoffRetry(core::Context::Background()));
  EXPECT_TRUE(backoff->BackoffRetry(Cancelled()));
  logger.Release();
  backoff.reset();
  EXPECT_THAT(logger.Messages(), ElementsAreArray({"Retrying in 1s\n", "Retrying in 1s\n"}));
}

// A context that ends during a 15-second wait ends the call with its error.
TEST(BackoffRetry, AContextEndingDuringALongWaitEndsIt) {
  struct Case {
    const char* title;
    const core::Error& cause;
    bool by_deadline;
  };
  for (const Case& c : {Case{"cancelled", core::Canceled(), false}, Case{"deadline", core::DeadlineExceeded(), true}}) {
    auto backoff = NewBackoff(15s, {BackoffWithLogger(nullptr)});
    for (int call = 0; call < 21; ++call) ASSERT_TRUE(backoff->BackoffRetry(Cancelled()));
    ASSERT_EQ(SigmoidWait(21, 15).count(), 15);

    core::Error err;
    if (c.by_deadline) {
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 50ms);
      err = backoff->BackoffRetry(ctx);
    } else {
      auto [ctx, cancel] = core::WithCancel(core::Context::Background());
      std::jthread canceller([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
      });
      err = backoff->BackoffRetry(ctx);
    }
    EXPECT_THAT(err.Text(), StartsWith("tools sigmoidBackoff BackoffRetry Done failed: ")) << c.title;
    EXPECT_TRUE(core::Is(err, c.cause)) << c.title;
  }
}

}  // namespace
}  // namespace remote
