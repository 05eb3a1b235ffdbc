// Sessions reused between handles of one connection string, against the
// PostgreSQL of scripts/test-services: reuse, the cap and its queue,
// discarding, idle time and lifetime on a clock of the test's own, the check
// of sessions that idled or whose siblings lost their connection, statements
// the server ended never run again, logins to a host that never answers,
// and connection strings forgotten.

#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <thread>

#include "db/database_error.hpp"
#include "db/session_pool.hpp"
#include "silent_server.hpp"
#include "support/test_database.hpp"

namespace db {
namespace {

using namespace std::chrono_literals;

// A steady clock the test moves forward.
class TestClock {
 public:
  SessionPool::Clock AsClock() {
    return [this] { return start_ + std::chrono::nanoseconds(offset_.load()); };
  }
  void Advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

std::uint64_t Closed(const PoolStats& stats, CloseReason reason) {
  return stats.closed[static_cast<std::size_t>(reason)];
}

class SessionPoolTest : public testing::Test {
 protected:
  void SetUp() override {
    auto pg = testsupport::TestDatabaseFromEnvironment();
    if (!pg) GTEST_SKIP() << testsupport::kNoTestDatabase;
    pg_ = *pg;
  }

  std::unique_ptr<SessionPool> MakePool(PoolLimits limits) {
    return std::make_unique<SessionPool>(pg_.Sessions(), limits, clock_.AsClock());
  }

  Handle Open(const SessionPool& pool, std::string_view password = {}) const {
    auto handle = pool.Open(pg_.Url(pg_.user, password.empty() ? pg_.password : password, pg_.database));
    EXPECT_TRUE(handle.ok()) << handle.error().Text();
    return *handle;
  }

  // The server process of the session a statement of this handle runs in.
  static std::string BackendOf(const Handle& handle, const core::Context& ctx = core::Context::Background()) {
    auto rows = handle.Query(ctx, "select pg_backend_pid()");
    if (!rows) return "error: " + rows.error().Text();
    std::vector<Value> values;
    if (!rows->Next() || rows->Scan(values)) return "error: " + rows->Err().Text();
    return std::get<Number>(values.at(0)).text;
  }

  // Asked on a session of the test's own.
  bool BackendAlive(const std::string& backend) const {
    auto handle = Handle::Open(pg_.Url(), pg_.Sessions());
    auto rows = handle->Query(core::Context::Background(),
                              "select count(*) from pg_stat_activity where pid = " + backend);
    std::vector<Value> values;
    return rows && rows->Next() && !rows->Scan(values) && std::get<Number>(values.at(0)).text == "1";
  }

  void Terminate(const std::string& backend) const {
    auto handle = Handle::Open(pg_.Url(), pg_.Sessions());
    auto rows = handle->Query(core::Context::Background(), "select pg_terminate_backend(" + backend + ")");
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    while (rows->Next()) {
    }
    // The server ends the backend shortly after it agreed to.
    for (int i = 0; i < 100 && BackendAlive(backend); ++i) std::this_thread::sleep_for(20ms);
  }

  testsupport::TestDatabase pg_;
  TestClock clock_;
};

TEST_F(SessionPoolTest, ASessionGivenBackServesTheNextHandleOfTheSameConnectionString) {
  auto pool = MakePool({});
  const std::string first = BackendOf(Open(*pool));
  EXPECT_EQ(BackendOf(Open(*pool)), first);
  EXPECT_EQ(BackendOf(Open(*pool)), first);
  const PoolStats stats = pool->Stats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
  EXPECT_EQ(stats.in_use, 0);
}

// A wrong password right after a right one for the same user is another
// connection string: it logs in, and fails.
TEST_F(SessionPoolTest, AnotherPasswordIsNeverServedFromThePool) {
  auto pool = MakePool({});
  ASSERT_FALSE(Open(*pool).Ping(core::Context::Background()));
  const core::Error err = Open(*pool, "Wrong-Secret-42").Ping(core::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), testing::HasSubstr("password authentication failed"));
  EXPECT_EQ(pool->Stats().open, 1);
}

TEST_F(SessionPoolTest, MaxOpenMakesFurtherStatementsWaitInTheOrderTheyCame) {
  auto pool = MakePool({.max_open = 2});
  const Handle handle = Open(*pool);
  const core::Context background = core::Context::Background();
  auto a = handle.Query(background, "select g from generate_series(1, 3) g");
  auto b = handle.Query(background, "select g from generate_series(1, 3) g");
  ASSERT_TRUE(a.ok() && b.ok());

  // A third waits as long as its context allows.
  auto [short_ctx, cancel] = core::WithTimeout(background, 100ms);
  auto timed_out = handle.Query(short_ctx, "select 1");
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), core::DeadlineExceeded()) << timed_out.error().Text();

  // Two waiting in turn get the sessions as they come back, first come first served.
  std::vector<int> served;
  std::mutex mu;
  auto wait_for_one = [&](int who) {
    return std::async(std::launch::async, [&, who] {
      auto rows = handle.Query(background, "select 1");
      std::lock_guard lock(mu);
      served.push_back(rows.ok() ? who : -who);
    });
  };
  auto first = wait_for_one(1);
  while (pool->Stats().waits < 2) std::this_thread::sleep_for(1ms);
  auto second = wait_for_one(2);
  while (pool->Stats().waits < 3) std::this_thread::sleep_for(1ms);
  a->Close();
  first.get();
  b->Close();
  second.get();
  EXPECT_THAT(served, testing::ElementsAre(1, 2));
  EXPECT_EQ(pool->Stats().open, 2) << "never more than max_open";
  EXPECT_GT(pool->Stats().wait_time, 100ms);
}

TEST_F(SessionPoolTest, ASessionWhoseStatementFailedIsClosedNotReused) {
  auto pool = MakePool({});
  const std::string backend = BackendOf(Open(*pool));
  auto failed = Open(*pool).Query(core::Context::Background(), "select 1 / 0");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Closed(pool->Stats(), CloseReason::kFailed), 1u);
  EXPECT_NE(BackendOf(Open(*pool)), backend);
  EXPECT_FALSE(BackendAlive(backend));
}

TEST_F(SessionPoolTest, ACancelledStatementsSessionIsClosedNotReused) {
  auto pool = MakePool({});
  const Handle handle = Open(*pool);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto rows = handle.Query(ctx, "select pg_backend_pid(), g from generate_series(1, 1000000) g");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  std::vector<Value> values;
  ASSERT_TRUE(rows->Next());
  ASSERT_FALSE(rows->Scan(values));
  const std::string backend = std::get<Number>(values.at(0)).text;
  cancel();
  rows->Close();
  EXPECT_EQ(Closed(pool->Stats(), CloseReason::kFailed), 1u);
  EXPECT_NE(BackendOf(handle), backend);
}

TEST_F(SessionPoolTest, IdleSessionsCloseAfterTheIdleTimeAndEverySessionAfterItsLifetime) {
  auto pool = MakePool({.max_idle_time = 10min, .max_lifetime = 30min});
  const std::string idle = BackendOf(Open(*pool));
  clock_.Advance(10min);
  pool->CloseExpired();
  EXPECT_EQ(Closed(pool->Stats(), CloseReason::kIdleTime), 1u);
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_FALSE(BackendAlive(idle));

  // In use past its lifetime: closed when given back.
  const Handle handle = Open(*pool);
  auto rows = handle.Query(core::Context::Background(), "select pg_backend_pid()");
  ASSERT_TRUE(rows.ok());
  clock_.Advance(31min);
  rows->Close();
  EXPECT_EQ(Closed(pool->Stats(), CloseReason::kLifetime), 1u);
  EXPECT_EQ(pool->Stats().open, 0);
}

TEST_F(SessionPoolTest, MaxIdleZeroTurnsReuseOff) {
  auto pool = MakePool({.max_idle = 0});
  const std::string first = BackendOf(Open(*pool));
  EXPECT_NE(BackendOf(Open(*pool)), first);
  EXPECT_EQ(Closed(pool->Stats(), CloseReason::kIdleLimit), 2u);
  EXPECT_EQ(pool->Stats().open, 0);
}

// What a session sees when the server restarts while it idles: the server
// ends it. The next statement does not fail: the session is checked and replaced.
TEST_F(SessionPoolTest, ASessionTheServerEndedWhileItIdledIsReplacedUnseen) {
  auto pool = MakePool({});
  const std::string backend = BackendOf(Open(*pool));
  Terminate(backend);
  clock_.Advance(2s);
  const std::string replacement = BackendOf(Open(*pool));
  EXPECT_FALSE(replacement.starts_with("error")) << replacement;
  EXPECT_NE(replacement, backend);
  EXPECT_EQ(Closed(pool->Stats(), CloseReason::kCheckFailed), 1u);
}

// Whoever else sweeps at the same time (the pool's own task does every
// second), a sweep forgets what no handle uses any more.
TEST_F(SessionPoolTest, ConnectionStringsWithoutSessionsAreForgotten) {
  auto pool = MakePool({});
  std::vector<Handle> handles;
  for (int i = 0; i < 10000; ++i) {
    auto handle = pool->Open(pg_.Url(pg_.user, "password-" + std::to_string(i), pg_.database));
    ASSERT_TRUE(handle.ok());
    handles.push_back(*handle);
  }
  BackendOf(Open(*pool));
  EXPECT_EQ(pool->Stats().connection_strings, 10001);
  std::atomic<bool> done{false};
  std::thread other_sweeper([&] {
    while (!done) pool->CloseExpired();
  });
  handles.clear();
  pool->CloseExpired();
  const std::int64_t kept = pool->Stats().connection_strings;
  done = true;
  other_sweeper.join();
  EXPECT_EQ(kept, 1) << "only the one with an idle session is kept";
}

TEST_F(SessionPoolTest, IdleSessionsOfEverySettingsAreCappedLeastRecentlyUsedFirst) {
  auto pool = MakePool({.max_idle_total = 2});
  // Three connection strings of one server: the host written three ways.
  auto open = [&](std::string_view host) {
    auto handle = pool->Open(fmt::format("oracle://{}:{}@{}:{}/{}", pg_.user, pg_.password, host, pg_.port,
                                         pg_.database));
    EXPECT_TRUE(handle.ok()) << handle.error().Text();
    return *handle;
  };
  const std::string first = BackendOf(open("127.0.0.1"));
  const std::string second = BackendOf(open("localhost"));
  EXPECT_EQ(BackendOf(open("127.0.0.1")), first) << "used again: now the most recent";
  const std::string third = BackendOf(open("127.1"));
  EXPECT_EQ(pool->Stats().idle, 2);
  EXPECT_EQ(Closed(pool->Stats(), CloseReason::kIdleLimit), 1u);
  EXPECT_FALSE(BackendAlive(second)) << "the least recently used went";
  EXPECT_TRUE(BackendAlive(first));
  EXPECT_TRUE(BackendAlive(third));
}

// An administrator's kill of a statement under way (pg_terminate_backend,
// Oracle's ALTER SYSTEM KILL SESSION) ends it: it is never run again on
// another session, whatever it had done (here: taken a sequence's value).
TEST_F(SessionPoolTest, AStatementTheServerEndedIsNeverRunAgain) {
  auto pool = MakePool({});
  const Handle handle = Open(*pool);
  for (const char* setup : {"drop sequence if exists pool_kill_seq", "create sequence pool_kill_seq"}) {
    auto done = handle.Query(core::Context::Background(), setup);
    ASSERT_TRUE(done.ok()) << done.error().Text();
  }
  const std::string backend = BackendOf(handle);
  std::thread killer([&] {
    // Once the statement has taken its value and sleeps.
    for (int i = 0; i < 500; ++i) {
      auto seen = Handle::Open(pg_.Url(), pg_.Sessions())
                      ->Query(core::Context::Background(),
                              "select count(*) from pg_stat_activity where pid = " + backend +
                                  " and state = 'active'");
      std::vector<Value> values;
      if (seen && seen->Next() && !seen->Scan(values) && std::get<Number>(values.at(0)).text == "1") break;
      std::this_thread::sleep_for(10ms);
    }
    Terminate(backend);
  });
  auto rows = handle.Query(core::Context::Background(), "select nextval('pool_kill_seq'), pg_sleep(5)");
  std::string outcome = rows ? "rows" : rows.error().Text();
  if (rows) {
    while (rows->Next()) {
    }
    outcome = rows->Err() ? rows->Err().Text() : "complete";
  }
  killer.join();
  EXPECT_THAT(outcome, testing::HasSubstr("administrator command"));
  auto value = handle.Query(core::Context::Background(), "select last_value from pool_kill_seq");
  ASSERT_TRUE(value.ok()) << value.error().Text();
  std::vector<Value> values;
  ASSERT_TRUE(value->Next());
  ASSERT_FALSE(value->Scan(values));
  EXPECT_EQ(std::get<Number>(values.at(0)).text, "1") << "the killed statement ran once";
}

// A restart, or a kill, ends every idle session at once: the first statement
// to find its session gone fails (it cannot tell whether the server began
// it), and from then on the other idle sessions are checked before use,
// however briefly they idled, and replaced unseen.
TEST_F(SessionPoolTest, AfterOneLostConnectionTheOtherIdleSessionsAreChecked) {
  auto pool = MakePool({});
  const Handle handle = Open(*pool);
  std::vector<std::string> backends;
  {
    std::vector<Rows> held;  // three statements at once: three sessions
    for (int i = 0; i < 3; ++i) {
      auto rows = handle.Query(core::Context::Background(), "select pg_backend_pid()");
      ASSERT_TRUE(rows.ok()) << rows.error().Text();
      std::vector<Value> values;
      ASSERT_TRUE(rows->Next());
      ASSERT_FALSE(rows->Scan(values));
      backends.push_back(std::get<Number>(values.at(0)).text);
      held.push_back(std::move(*rows));
    }
  }
  ASSERT_EQ(pool->Stats().idle, 3);
  for (const std::string& backend : backends) Terminate(backend);
  EXPECT_THAT(BackendOf(Open(*pool)), testing::HasSubstr("administrator command"));
  for (int i = 0; i < 3; ++i) {
    const std::string served = BackendOf(Open(*pool));
    EXPECT_FALSE(served.starts_with("error")) << served;
    EXPECT_THAT(backends, testing::Not(testing::Contains(served)));
  }
  EXPECT_EQ(Closed(pool->Stats(), CloseReason::kFailed), 1u) << "one statement found its session gone, no more";
  EXPECT_GE(Closed(pool->Stats(), CloseReason::kCheckFailed), 1u);
}

// Declared after the pool, the server goes first: its end lets the logins to it end.
std::string SilentUrl(const testsupport::SilentServer& server) {
  return fmt::format("oracle://u:p@127.0.0.1:{}/db", server.port());
}

TEST_F(SessionPoolTest, ALoginToAHostThatNeverAnswersEndsAtTheLoginTimeLimit) {
  SessionSettings settings = pg_.Sessions();
  settings.connect_timeout = 1s;
  SessionPool pool(settings, {});
  testsupport::SilentServer server;
  auto handle = pool.Open(SilentUrl(server));
  ASSERT_TRUE(handle.ok());
  const core::Error err = handle->Ping(core::Context::Background());
  ASSERT_TRUE(err) << "logged in to a host that never answers";
  EXPECT_THAT(err.Text(), testing::HasSubstr("timeout")) << err.Text();
  EXPECT_EQ(pool.Stats().open, 0);
}

// Statements of a host that never answers wait for at most max_open logins
// of their own; a healthy host's statements meanwhile are served, and the
// waiting ones end with their context.
TEST_F(SessionPoolTest, AHostThatNeverAnswersHoldsOnlyItsOwnLogins) {
  SessionSettings settings = pg_.Sessions();
  settings.connect_timeout = 60s;
  SessionPool pool(settings, {.max_open = 2});
  testsupport::SilentServer server;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::atomic<int> ended{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.emplace_back([&, ctx = ctx] {
      auto handle = pool.Open(SilentUrl(server));
      const core::Error err = handle->Ping(ctx);
      EXPECT_TRUE(core::Is(err, core::Canceled())) << err.Text();
      ++ended;
    });
  }
  while (server.Accepted() < 2) std::this_thread::sleep_for(1ms);
  auto healthy = pool.Open(pg_.Url());
  ASSERT_TRUE(healthy.ok());
  EXPECT_FALSE(healthy->Ping(core::Context::Background()));
  EXPECT_EQ(ended, 0) << "the healthy host was served while the silent one's statements waited";
  EXPECT_EQ(server.Accepted(), 2) << "no more logins than max_open";
  cancel();
  for (auto& thread : waiting) thread.join();
  EXPECT_EQ(ended, 20);
}

TEST_F(SessionPoolTest, HandlesOutlivingThePoolCloseTheirSessions) {
  auto pool = MakePool({});
  const Handle handle = Open(*pool);
  auto rows = handle.Query(core::Context::Background(), "select pg_backend_pid()");
  ASSERT_TRUE(rows.ok());
  std::vector<Value> values;
  ASSERT_TRUE(rows->Next());
  ASSERT_FALSE(rows->Scan(values));
  pool.reset();
  rows->Close();
  EXPECT_FALSE(BackendAlive(std::get<Number>(values.at(0)).text));
  EXPECT_TRUE(handle.Ping(core::Context::Background())) << "the pool is closed";
}

}  // namespace
}  // namespace db
