// Each database host's share, against the PostgreSQL of scripts/test-services
// and hosts that misbehave (a listener that never answers, a port where
// nobody listens, a network that goes silent mid-statement): requests beyond
// a host's waiting room refused at once, its logins bounded and never begun
// for callers that left, its logins failing fast while it is dead, and a
// statement stuck on it giving its thread back when its request ends. Every
// time, a healthy host is served meanwhile.

#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <thread>

#include "db/destination.hpp"
#include "db/session_pool.hpp"
#include "db/statement_group.hpp"
#include "freezing_proxy.hpp"
#include "silent_server.hpp"
#include "support/test_database.hpp"

namespace db {
namespace {

using namespace std::chrono_literals;

class DestinationTest : public testing::Test {
 protected:
  void SetUp() override {
    auto pg = testsupport::TestDatabaseFromEnvironment();
    if (!pg) GTEST_SKIP() << testsupport::kNoTestDatabase;
    pg_ = *pg;
  }

  std::unique_ptr<SessionPool> MakePool(PoolLimits limits, std::chrono::seconds connect_timeout = 60s) const {
    SessionSettings settings = pg_.Sessions();
    settings.connect_timeout = connect_timeout;
    return std::make_unique<SessionPool>(settings, limits);
  }

  static std::string UrlAt(int port, std::string_view login = "u") {
    return fmt::format("oracle://{}:p@127.0.0.1:{}/db", login, port);
  }

  // Pings the healthy database through the pool: whether it answered within a second.
  bool HealthyServedAtOnce(const SessionPool& pool) const {
    auto handle = pool.Open(pg_.Url());
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 1s);
    return handle.ok() && !handle->Ping(ctx);
  }

  // Pings url on a thread of its own until ctx ends; the error.
  static std::future<core::Error> PingInBackground(const SessionPool& pool, std::string url, core::Context ctx,
                                                   bool afresh = false) {
    return std::async(std::launch::async, [&pool, url = std::move(url), ctx, afresh] {
      auto handle = afresh ? pool.OpenAfresh(url) : pool.Open(url);
      return handle.ok() ? handle->Ping(ctx) : handle.error();
    });
  }

  testsupport::TestDatabase pg_;
};

// Each test declares its misbehaving server after its pool: the server goes
// first, and the logins still under way at the pool's end fail as their
// sockets close.
TEST_F(DestinationTest, ARequestBeyondItsHostsWaitingRoomIsRefusedAtOnce) {
  auto pool = MakePool({.max_open = 1, .per_host = {.max_waiting = 3}});
  testsupport::SilentServer silent;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::vector<std::future<core::Error>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(PingInBackground(*pool, UrlAt(silent.port()), ctx));
  // The three wait, one for its login, two for the one session there may be; a fourth has no room.
  while (silent.Accepted() < 1 || pool->Stats().waits < 2) std::this_thread::sleep_for(1ms);
  auto handle = pool->Open(UrlAt(silent.port()));
  const core::Error refused = handle->Ping(ctx);
  const auto* busy = core::As<DestinationBusy>(refused);
  ASSERT_NE(busy, nullptr) << refused.Text();
  EXPECT_EQ(busy->refusal, Refusal::kWaiting);
  EXPECT_EQ(busy->destination, fmt::format("127.0.0.1:{}", silent.port()));
  EXPECT_THAT(refused.Text(), testing::HasSubstr("3 requests wait there already"));
  EXPECT_EQ(pool->Stats().hosts.refused[static_cast<std::size_t>(Refusal::kWaiting)], 1u);
  EXPECT_TRUE(HealthyServedAtOnce(*pool));
  cancel();
  for (auto& ping : waiting) EXPECT_TRUE(core::Is(ping.get(), core::Canceled()));
}

// Logins to one host, over every connection string to it, take at most the
// host's share of the login threads; a healthy host logs in meanwhile.
TEST_F(DestinationTest, LoginsToOneHostTakeAtMostItsShare) {
  auto pool = MakePool({.max_open = 10, .threads = {.login_threads = 3}, .per_host = {.max_logins = 2}});
  testsupport::SilentServer silent;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::vector<std::future<core::Error>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(PingInBackground(*pool, UrlAt(silent.port(), fmt::format("u{}", i)), ctx));
  }
  while (silent.Accepted() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(HealthyServedAtOnce(*pool));
  EXPECT_EQ(silent.Accepted(), 2) << "no more logins than the host's share";
  cancel();
  for (auto& ping : waiting) ping.get();
}

// Connection checks whose callers hang up: each waits for a login in its
// host's turn, and one whose caller has gone before it began never begins.
TEST_F(DestinationTest, ConnectionChecksWhoseCallersLeftNeverBegin) {
  auto pool = MakePool({.per_host = {.max_logins = 2}});
  testsupport::SilentServer silent;
  std::vector<std::future<core::Error>> checks;
  for (int i = 0; i < 40; ++i) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 50ms);
    checks.push_back(PingInBackground(*pool, UrlAt(silent.port()), ctx, /*afresh=*/true));
  }
  for (auto& check : checks) EXPECT_TRUE(check.get()) << "no check of a silent host succeeds";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(silent.Accepted(), 2) << "only the logins that began before their callers left";
  EXPECT_TRUE(HealthyServedAtOnce(*pool));
}

// Once a login to a host timed out, its logins fail at once (the same
// failure for every caller), but for one trial after a cool-down.
TEST_F(DestinationTest, AHostWhoseLoginTimedOutFailsFastUntilATrialReachesIt) {
  auto pool = MakePool({.per_host = {.breaker = {.first_cool_down = 1s, .trial_limit = 1s}}}, 1s);
  testsupport::SilentServer silent;
  const auto ping = [&](std::string_view login) {
    auto handle = pool->Open(UrlAt(silent.port(), login));
    return handle->Ping(core::Context::Background());
  };
  const core::Error timed_out = ping("a");
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(core::As<DestinationDown>(timed_out), nullptr) << timed_out.Text();
  EXPECT_EQ(pool->Stats().hosts.breakers_open, 1);

  const auto start = std::chrono::steady_clock::now();
  const core::Error fast = ping("b");  // another connection string, the same host
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_NE(core::As<DestinationDown>(fast), nullptr) << fast.Text();
  EXPECT_EQ(silent.Accepted(), 1);
  EXPECT_EQ(pool->Stats().hosts.logins_failed_fast, 1u);
  EXPECT_TRUE(HealthyServedAtOnce(*pool));

  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(core::As<DestinationDown>(ping("c")), nullptr) << "the trial logs in";
  EXPECT_EQ(silent.Accepted(), 2);
}

// A host that refuses at once costs nobody a wait: its next login goes out,
// so that the first logins once it is back (a restart) succeed.
TEST_F(DestinationTest, AHostThatRefusesConnectionsIsTriedEveryTime) {
  int closed_port = 0;
  {
    testsupport::SilentServer gone;  // a port free a moment ago, where nobody listens now
    closed_port = gone.port();
  }
  auto pool = MakePool({});
  for (int i = 0; i < 2; ++i) {
    auto handle = pool->Open(UrlAt(closed_port));
    EXPECT_THAT(handle->Ping(core::Context::Background()).Text(), testing::HasSubstr("Connection refused"));
  }
  EXPECT_EQ(pool->Stats().hosts.breakers_open, 0);
}

// A statement stuck on a network gone silent: once its request ends, the
// group gives it half a second, then leaves it to end on its own. Its thread
// no longer counts; its host's statement place stays taken until it ends, so
// that the next statement there waits (and is refused after the wait), while
// other hosts' statements run.
TEST_F(DestinationTest, AStatementStuckOnASilentNetworkGivesItsThreadBackWhenItsRequestEnds) {
  auto proxy = std::make_unique<testsupport::FreezingProxy>(pg_.host, std::stoi(pg_.port));
  auto pool = MakePool({.threads = {.statement_threads = 2},
                        .per_host = {.max_statements = 1, .statement_wait = 300ms}});
  testsupport::TestDatabase through = pg_;
  through.port = std::to_string(proxy->port());
  auto stuck_handle = pool->Open(through.Url());
  ASSERT_TRUE(stuck_handle.ok());
  ASSERT_FALSE(stuck_handle->Ping(core::Context::Background()));
  proxy->Freeze();

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::atomic<bool> ran{false};
  StatementGroup group(ctx, *stuck_handle);
  ASSERT_FALSE(group.Go([handle = *stuck_handle, &ran](const core::Context& ctx) {
    ran = true;
    auto rows = handle.Query(ctx, "select 1");
    return rows ? core::Error() : rows.error();
  }));
  while (!ran) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // inside the driver, waiting for an answer that never comes
  cancel();
  const auto cancelled = std::chrono::steady_clock::now();
  EXPECT_TRUE(core::Is(group.Wait(), core::Canceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
  EXPECT_EQ(pool->Stats().hosts.abandoned_statements, 1);
  EXPECT_EQ(pool->Stats().hosts.statements_abandoned_total, 1u);

  // Its host's only place is still taken.
  StatementGroup next(core::Context::Background(), *stuck_handle);
  const core::Error refused = next.Go([](const core::Context&) { return core::Error(); });
  const auto* busy = core::As<DestinationBusy>(refused);
  ASSERT_NE(busy, nullptr) << refused.Text();
  EXPECT_EQ(busy->refusal, Refusal::kStatements);

  // Another host runs its statements on the threads left.
  auto healthy = pool->Open(pg_.Url());
  StatementGroup elsewhere(core::Context::Background(), *healthy);
  ASSERT_FALSE(elsewhere.Go([handle = *healthy](const core::Context& ctx) {
    auto rows = handle.Query(ctx, "select 1");
    return rows ? core::Error() : rows.error();
  }));
  EXPECT_FALSE(elsewhere.Wait());

  // The network fails for good: the stuck call ends, and gives its place back.
  proxy.reset();
  for (int i = 0; i < 500 && pool->Stats().hosts.abandoned_statements > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool->Stats().hosts.abandoned_statements, 0);
}

}  // namespace
}  // namespace db
