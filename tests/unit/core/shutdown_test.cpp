#include "core/shutdown.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/abort.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;

// Blocked before main starts any thread, as the program does, so that only the watcher receives it.
const bool kUsr1Blocked = (BlockSignals({SIGUSR1}), true);

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  ShutdownCoordinator::ReportFunc Reporter() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(ShutdownCoordinator, RunsOrdersAscendingAndReportsEachHook) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [coordinator, ctx] = ShutdownCoordinator::Create(parent, {});
  Lines lines;
  coordinator->SetReporter(lines.Reporter());
  std::mutex mu;
  std::vector<std::string> ran;
  auto record = [&](std::string name) {
    return [&, name](const Context&) {
      std::lock_guard lock(mu);
      ran.push_back(name);
    };
  };
  coordinator->RegisterHook(2, "httpServer", 10s, record("httpServer"));
  coordinator->RegisterHook(1, "serviceRegistry", 10s, record("serviceRegistry"));
  coordinator->RegisterHook(3, "  ", 10s, record("blank"));
  cancel();
  EXPECT_FALSE(coordinator->Wait(ctx, 30s));
  EXPECT_EQ(ran, (std::vector<std::string>{"serviceRegistry", "httpServer", "blank"}));
  auto got = lines.Get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(StartsWith(got[0], "registered hook finished termination in ")) << got[0];
  EXPECT_NE(got[0].find("(out of maximum 10s) for component: \"serviceRegistry\" (order: 1)"), std::string::npos)
      << got[0];
  EXPECT_NE(got[2].find("for nameless component (order: 3)"), std::string::npos) << got[2];
}

TEST(ShutdownCoordinator, SlowHookTimesOutAndTheNextOrderStartsAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [coordinator, ctx] = ShutdownCoordinator::Create(parent, {});
  Lines lines;
  coordinator->SetReporter(lines.Reporter());
  std::atomic<bool> next_ran{false};
  coordinator->RegisterHook(1, "slow", 50ms, [](const Context&) { std::this_thread::sleep_for(300ms); });
  coordinator->RegisterHook(2, "next", 1s, [&](const Context&) { next_ran = true; });
  cancel();
  const auto started = Clock::now();
  EXPECT_FALSE(coordinator->Wait(ctx, 5s));
  EXPECT_TRUE(next_ran);
  EXPECT_LT(Clock::now() - started, 250ms) << "the slow hook is not waited for";
  auto got = lines.Get();
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0], "registered hook timed out after 50ms for component: \"slow\" (order: 1)");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lines.Get().size(), 2u) << "a late hook reports nothing more";
}

TEST(ShutdownCoordinator, HookContextExpiresAtItsLimit) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [coordinator, ctx] = ShutdownCoordinator::Create(parent, {});
  std::atomic<bool> saw_deadline{false};
  coordinator->RegisterHook(1, "waits", 30ms, [&](const Context& hook_ctx) {
    hook_ctx.Wait();
    saw_deadline = hook_ctx.Err() == DeadlineExceeded();
  });
  cancel();
  EXPECT_FALSE(coordinator->Wait(ctx, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(saw_deadline);
}

TEST(ShutdownCoordinator, PanickingHookIsRecovered) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [coordinator, ctx] = ShutdownCoordinator::Create(parent, {});
  Lines lines;
  coordinator->SetReporter(lines.Reporter());
  coordinator->RegisterHook(1, "bad", 1s, [](const Context&) { throw Abort("oops"); });
  cancel();
  EXPECT_FALSE(coordinator->Wait(ctx, 5s));
  auto got = lines.Get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(StartsWith(got[0], "registered hook panicked after ")) << got[0];
  EXPECT_NE(got[0].find("for component: \"bad\" (order: 1), recovered: oops"), std::string::npos) << got[0];
}

TEST(ShutdownCoordinator, OverallLimitFailsTheWait) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [coordinator, ctx] = ShutdownCoordinator::Create(parent, {});
  coordinator->RegisterHook(1, "slow", 10s, [](const Context& hook_ctx) { hook_ctx.Wait(); });
  cancel();
  Error err = coordinator->Wait(ctx, 50ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "termination timed out after 50ms");
}

TEST(ShutdownCoordinator, SignalEndsTheContext) {
  ASSERT_TRUE(kUsr1Blocked);
  auto [coordinator, ctx] = ShutdownCoordinator::Create(Context::Background(), {SIGUSR1});
  EXPECT_FALSE(ctx.Done());
  kill(getpid(), SIGUSR1);
  EXPECT_TRUE(ctx.WaitFor(5s));
}

}  // namespace
}  // namespace core
