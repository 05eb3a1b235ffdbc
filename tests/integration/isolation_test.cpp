// The running service while one database host draws floods or misbehaves: a
// listener that never answers, connection checks whose callers hang up, a
// network that goes silent in the middle of statements, an administrator's
// kill. Every time, a request to a healthy host is answered at once, the
// threads stay bounded, and nothing is run twice.

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "freezing_proxy.hpp"
#include "resilience_support.hpp"

namespace testsupport {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class IsolationTest : public ResilienceTest {
 protected:
  // A get-rows of the healthy database: whether it was answered 200 within a second.
  ::testing::AssertionResult HealthyAnsweredAtOnce() const {
    const auto start = std::chrono::steady_clock::now();
    const int status = TryFetch("/api/v1/get-rows", QueryBody(Healthy(), "select 1 as one from dual"));
    const auto took = std::chrono::steady_clock::now() - start;
    if (status == 200 && took < 1s) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << status << " after "
                                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                         << " ms";
  }

  std::string Exposition() const { return service_->Fetch("GET", "/metrics_v2").body; }
};

// 1,100 get-rows at once to a host that never answers, over 110 logins: its
// ten logins go out, a hundred requests wait, the thousand beyond are refused
// at once (503, Retry-After). The healthy host is answered at once meanwhile.
// Once the logins time out, the host fails fast: the waiting ones are
// answered at once as timed out.
TEST_F(IsolationTest, AFloodToASilentHostLeavesOthersServedAtOnce) {
  StartService({{"TESSARONYX_PLUGIN_ORACLE_DATABASE_CONNECT_TIMEOUT", "3"}});
  SilentServer silent;
  KeepDraining draining(*service_);
  constexpr int kRequests = 1100;
  std::atomic<int> refused{0}, timed_out{0}, answered{0};
  std::mutex mu;
  std::map<int, int> others;  // status: count
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      const std::string body = QueryBody(
          Fields("127.0.0.1", std::to_string(silent.port()), "db", fmt::format("u{}", i % 110), "p"), "select 1");
      const http::testing::Answer answer = service_->Fetch("POST", "/api/v1/get-rows", body);
      if (answer.status == 503 && answer.headers.Get("Retry-After") == "1") {
        ++refused;
      } else if (answer.status == 500) {
        ++timed_out;
      } else {
        std::lock_guard lock(mu);
        ++others[answer.status];
      }
      ++answered;
    });
  }
  // Until those beyond the waiting room have been answered.
  int peak_threads = 0;
  const auto patience = std::chrono::steady_clock::now() + 60s;
  while (answered < kRequests - 100 && std::chrono::steady_clock::now() < patience) {
    peak_threads = std::max(peak_threads, ThreadsOf(service_->process().pid()));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(HealthyAnsweredAtOnce()) << "while a hundred wait for the silent host";
  EXPECT_EQ(silent.Accepted(), 10) << "no more logins than the host's share";
  for (auto& client : clients) client.join();
  EXPECT_EQ(refused, kRequests - 100);
  EXPECT_EQ(timed_out, 100);
  EXPECT_TRUE(others.empty()) << "another status, first: " << others.begin()->first;
  EXPECT_LT(peak_threads, 400);
  const std::string exposition = Exposition();
  EXPECT_THAT(exposition, HasSubstr(R"(database_hosts_failing_fast{service="database-oracle"} 1)"));
  EXPECT_THAT(exposition,
              HasSubstr(R"(database_requests_refused_total{reason="waiting",service="database-oracle"} 1000)"));
  EXPECT_TRUE(HealthyAnsweredAtOnce());
}

// 2,000 connection checks to a host that never answers, each caller hanging
// up after 50 ms: the checks whose callers left before their login began
// never begin, so the host sees no more than its share of logins.
TEST_F(IsolationTest, ConnectionChecksWhoseCallersHangUpNeverReachTheHost) {
  StartService({{"TESSARONYX_PLUGIN_ORACLE_DATABASE_CONNECT_TIMEOUT", "60"}});
  SilentServer silent;
  KeepDraining draining(*service_);
  const std::string body = fmt::format(R"({{"connect_fields":{}}})", SilentHost(silent));
  std::vector<std::thread> callers;
  for (int i = 0; i < 20; ++i) {
    callers.emplace_back([&] {
      for (int check = 0; check < 100; ++check) {
        http::testing::TestClient client(service_->port());
        client.SendRequest("POST", "/api/module/v1/check-connection", body);
        std::this_thread::sleep_for(50ms);
        client.Close();
      }
    });
  }
  for (auto& caller : callers) caller.join();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(silent.Accepted(), 10);
  const std::string healthy = fmt::format(R"({{"connect_fields":{}}})", Healthy());
  EXPECT_EQ(service_->Fetch("POST", "/api/module/v1/check-connection", healthy).status, 200);
}

// Get-rows running when the network to their host goes silent (a proxy that
// stops forwarding, new connections included): they hold that host's share
// of the statement places, no more. A healthy host is answered at once while
// they hang, and after their callers gave up; their driver calls are left to
// end on their own.
TEST_F(IsolationTest, StatementsStuckOnASilentNetworkHoldOnlyTheirHostsShare) {
  // Sessions enough to fill the host's 64 statement places, and no more than
  // the test server takes beside the other tests.
  StartService({{"TESSARONYX_PLUGIN_ORACLE_DATABASE_CONNECT_TIMEOUT", "3"},
                {"TESSARONYX_PLUGIN_ORACLE_DATABASE_MAX_OPENED_CONNECTIONS", "80"}});
  FreezingProxy proxy(db_.host, std::stoi(db_.port));
  KeepDraining draining(*service_);
  const std::string through =
      QueryBody(Fields("127.0.0.1", std::to_string(proxy.port()), db_.database, db_.user, db_.password),
                "select pg_sleep(5) as slept");
  std::vector<std::unique_ptr<http::testing::TestClient>> stuck;
  for (int i = 0; i < 100; ++i) {
    stuck.push_back(std::make_unique<http::testing::TestClient>(service_->port()));
    stuck.back()->SendRequest("POST", "/api/v1/get-rows", through);
  }
  // Once the host's statement places are taken, by statements under way.
  ASSERT_TRUE(Eventually([&] { return proxy.Accepted() >= 64; })) << proxy.Accepted();
  std::this_thread::sleep_for(500ms);
  proxy.Freeze();
  EXPECT_TRUE(HealthyAnsweredAtOnce()) << "while they hang";
  const int threads_while_stuck = ThreadsOf(service_->process().pid());
  for (auto& client : stuck) client->Close();
  EXPECT_TRUE(Eventually([&] {
    return Exposition().find(R"(database_statements_abandoned_total{service="database-oracle"} 0)") ==
           std::string::npos;
  })) << "statements left to end on their own once their callers gave up";
  EXPECT_TRUE(HealthyAnsweredAtOnce()) << "after their callers gave up";
  EXPECT_LT(threads_while_stuck, 400);
  EXPECT_LT(ThreadsOf(service_->process().pid()), 400);
}

// An administrator ends a load-data statement that took a sequence's value:
// the stream ends with the failure, and the statement is never run again.
TEST_F(IsolationTest, AnAdministratorsKillEndsTheStatementForGood) {
  StartService({});
  KeepDraining draining(*service_);
  auto owner = db::Handle::Open(db_.Url(), db_.Sessions());
  ASSERT_TRUE(owner.ok());
  const std::string sequence = db_.user + ".isolation_kill_seq";
  for (const std::string& setup :
       {"drop sequence if exists " + sequence, "create sequence " + sequence,
        "grant usage on schema " + db_.user + " to oracle_test_kill",
        "grant usage on sequence " + sequence + " to oracle_test_kill"}) {
    auto done = owner->Query(core::Context::Background(), setup);
    ASSERT_TRUE(done.ok()) << done.error().Text();
  }
  // The administrator, as the statement's own role: it may end that role's sessions.
  auto admin = db::Handle::Open(db_.Url("oracle_test_kill", "kill_pw", db_.database), db_.Sessions());
  ASSERT_TRUE(admin.ok());
  std::thread killer([&] {
    EXPECT_TRUE(Eventually([&] {
      auto killed = admin->Query(core::Context::Background(),
                                 "select count(pg_terminate_backend(pid)) from pg_stat_activity where usename = "
                                 "'oracle_test_kill' and wait_event = 'PgSleep' and pid <> pg_backend_pid()");
      std::vector<db::Value> values;
      return killed && killed->Next() && !killed->Scan(values) && std::get<db::Number>(values.at(0)).text == "1";
    }));
  });
  http::testing::TestClient client(service_->port());
  client.SendRequest(
      "POST", "/api/v1/load-data",
      QueryBody(Fields(db_.host, db_.port, db_.database, "oracle_test_kill", "kill_pw"),
                "select nextval('" + sequence + "') as v, pg_sleep(3) as slept", R"(,"limit":10)"));
  const http::testing::Answer head = client.ReadHead();
  ASSERT_EQ(head.status, 200);
  std::string chunks;
  while (auto chunk = client.ReadChunk()) chunks += *chunk;
  killer.join();
  EXPECT_THAT(chunks, HasSubstr("administrator command"));
  EXPECT_THAT(chunks, ::testing::Not(HasSubstr(R"("complete":true)")));
  auto value = owner->Query(core::Context::Background(), "select last_value from " + sequence);
  ASSERT_TRUE(value.ok()) << value.error().Text();
  std::vector<db::Value> values;
  ASSERT_TRUE(value->Next());
  ASSERT_FALSE(value->Scan(values));
  EXPECT_EQ(std::get<db::Number>(values.at(0)).text, "1") << "the killed statement ran once";
}

// The system's limit of threads reached (a pod's limit of processes): a
// request no thread can take is answered 503, and the process goes on (it
// ended with std::terminate when a pool could not start a thread). Runs
// the service as a user of its own, since the limit does not bind root.
TEST_F(IsolationTest, TheSystemsLimitOfThreadsNeverEndsTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the service as a user of its own";
  // A user nothing else runs as: the limit counts this process alone.
  StartService({{"TESSARONYX_PLUGIN_ORACLE_DATABASE_CONNECT_TIMEOUT", "3"}},
               {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", "--", "/usr/bin/prlimit",
                "--nproc=100:100", "--"});
  SilentServer silent;
  KeepDraining draining(*service_);
  std::atomic<int> unanswered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 600; ++i) {
    clients.emplace_back([&, i] {
      const std::string body = QueryBody(
          Fields("127.0.0.1", std::to_string(silent.port()), "db", fmt::format("u{}", i % 60), "p"), "select 1");
      if (TryFetch("/api/v1/get-rows", body) == 0) ++unanswered;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(unanswered, 0) << "every request answered";
  EXPECT_EQ(::kill(service_->process().pid(), 0), 0) << "the process goes on";
  EXPECT_EQ(service_->Fetch("GET", "/api/health-check").status, 200);
  // Threads the limit let start idle for a while before they end; meanwhile a
  // request the limit leaves no thread for is refused, never dropped.
  EXPECT_THAT(TryFetch("/api/v1/get-rows", QueryBody(Healthy(), "select 1 as one from dual")),
              ::testing::AnyOf(200, 503));
}

}  // namespace
}  // namespace testsupport
