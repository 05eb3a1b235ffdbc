// The running service as the platform sees it: routes, the request log, error
// bodies and trace IDs, the plugin operations against the test database, the
// stream, and the orderly stop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <atomic>
#include <mutex>
#include <fstream>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "db/handle.hpp"
#include "discovery_stand_in.hpp"
#include "running_service.hpp"

namespace testsupport {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The trace ID a caller sends in its traceparent header; the answer and the log line must carry
// the same one.
constexpr std::string_view kTraceParent = "4bf92f3577b34da6a3ce929d0e0e4736";

// Throws when the text is not valid JSON, which fails the calling test.
boost::json::value Json(const std::string& body) { return boost::json::parse(body); }

// The password is a parameter of its own so that a test can send a wrong one with otherwise right
// fields. Values go in unescaped, so none may contain a double quote or a backslash.
std::string ConnectFieldsJson(const TestDatabase& db, std::string_view password) {
  return fmt::format(
      R"([{{"name":"host","value":"{}"}},{{"name":"port","value":"{}"}},{{"name":"database","value":"{}"}},)"
      R"({{"name":"login","value":"{}"}},{{"name":"password","value":"{}"}}])",
      db.host, db.port, db.database, db.user, password);
}

// The statement goes in unescaped as well: single quotes are fine, double quotes would end the
// JSON string early.
std::string QueryFieldsJson(std::string_view sql) { return fmt::format(R"([{{"name":"sql","value":"{}"}}])", sql); }

// Each test gets a service of its own, started when the fixture is constructed, so log lines and
// counters begin afresh and can be compared exactly.
class ServiceTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a service that did not start is
  // reported once, with its output, and not as a row of failed requests.
  void SetUp() override { ASSERT_TRUE(service_.Listening()) << service_.process().OutputSoFar(); }
  RunningService service_;
};

TEST_F(ServiceTest, MonitoringRoutesAnswerWithoutLogLines) {
  auto health = service_.Fetch("GET", "/api/health-check");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"version":"2.9.1","success":1})");
  auto metrics = service_.Fetch("GET", "/api/v1/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(Json(metrics.body).at("cpu").to_number<double>(), 0.0) << "the first measurement";
  EXPECT_EQ(service_.Fetch("GET", "/metrics_v2").status, 200);

  // Lines keep their order: once the line of a later request is there, none
  // of the monitoring requests can follow.
  EXPECT_EQ(service_.Fetch("GET", "/api/v1/info").status, 200);
  // LogLines waits until one line is there, and ElementsAre accepts exactly one: a line from any
  // of the three monitoring requests would make the list longer.
  EXPECT_THAT(service_.LogLines("incoming request", 1), ElementsAre(HasSubstr("Path=/api/v1/info")));
}

TEST_F(ServiceTest, RequestLogLineCarriesStatusMethodAndPathWithQuery) {
  auto info = service_.Fetch("GET", "/api/v1/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(Json(info.body).at("plugin_name").as_string(), "database-oracle");
  auto funcs = service_.Fetch("GET", "/api/v1/aggregate-func-implemented?is_local=true");
  EXPECT_EQ(funcs.body, R"(["SUM","MIN","MAX","AVG","FIRST","LAST","COUNT","COUNT_DISTINCT","MEDIAN"])");

  // The requests were made one after the other, so their lines come in the same order and can be
  // checked by index.
  auto lines = service_.LogLines("incoming request", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("time=\""));
  // One long substring rather than several short ones, so that the order of the fields and the
  // separators between them are checked too.
  EXPECT_THAT(lines[0], HasSubstr(" logLevel=info message=\"incoming request | StatusCode=200 | Method=GET | "
                                  "Path=/api/v1/info\" Datetime="));
  EXPECT_THAT(lines[1], HasSubstr("Path=/api/v1/aggregate-func-implemented?is_local=true\""));
}

TEST_F(ServiceTest, RoutesOutsideTheTable) {
  // The connection check is served under /api/module/v1; the same name under /api/v1 must not find
  // it.
  auto wrong_group = service_.Fetch("POST", "/api/v1/check-connection", "{}");
  EXPECT_EQ(wrong_group.status, 404);
  EXPECT_EQ(wrong_group.body, "404 page not found");

  // Status 307 makes a client repeat the request with the same method and body, which a POST needs
  // to survive the redirect.
  auto slash = service_.Fetch("POST", "/api/v1/get-rows/", "{}");
  EXPECT_EQ(slash.status, 307);
  EXPECT_EQ(slash.headers.Get("Location"), "/api/v1/get-rows");

  for (const char* route : {"/api/v1/dataset-list", "/api/v1/dataset-table", "/api/v1/export", "/api/v1/archive",
                            "/api/v1/archive/7/page/export", "/api/v1/archive/7/download"}) {
    // The body is unreadable on purpose: these routes answer 501 without judging it, where
    // get-rows would answer 500.
    auto answer = service_.Fetch("POST", route, "not even json");
    EXPECT_EQ(answer.status, 501) << route;
    EXPECT_EQ(answer.body, "") << route;
  }
}

// The viewer's "Try it out" sends each operation to the path and with the
// method the API description lists: every one must reach a route.
TEST_F(ServiceTest, EveryOperationOfTheApiDescriptionReachesARoute) {
  auto doc = service_.Fetch("GET", "/swagger/doc.json");
  ASSERT_EQ(doc.status, 200);
  // Taken into an object of its own, because the parsed document is a temporary that ends with
  // this statement.
  const boost::json::object paths = Json(doc.body).at("paths").as_object();
  ASSERT_FALSE(paths.empty());
  const std::regex path_parameter(R"(\{[a-z_]+\})");
  for (const auto& [path, operations] : paths) {
    // Any value will do for a path parameter: a path ending in /archive/{id}/download would be
    // requested as /archive/7/download.
    const std::string target = std::regex_replace(std::string(path), path_parameter, "7");
    for (const auto& [method, operation] : operations.as_object()) {
      std::string verb(method);
      // The description writes methods in lower case, while HTTP methods are case-sensitive:
      // "post" becomes "POST". The parameter is an unsigned char because toupper is undefined for
      // negative values.
      std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char ch) { return std::toupper(ch); });
      // A body that is not JSON is refused before any database work.
      auto answer = service_.Fetch(verb, target, verb == "GET" ? "" : "not even json");
      // 404 means that no route matched, 301 or 307 that only a slightly different path does.
      // Other statuses, errors included, prove that the route exists.
      EXPECT_THAT(answer.status, Not(AnyOf(404, 301, 307))) << verb << " " << target;
    }
  }
}

TEST_F(ServiceTest, UnreadableBodyIsTheInternalErrorAnswer) {
  // The JSON breaks off after the key, so parsing fails before any field can be looked at.
  auto answer = service_.Fetch("POST", "/api/v1/get-rows", "{\"limit\": ");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer.body,
            R"({"code":"internal server error","Title":"Internal server error","Message":"unhandled server error",)"
            R"("HttpCode":500,"SourceError":{},"Errors":null})");
  // The caller gets only a general message; the actual cause is found in this log line, which must
  // have the level error.
  auto errors = service_.LogLines("rest-service ResponseError: rest_service service Bind ShouldBindWith failed", 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(RunningService::Field(errors[0], "logLevel"), "error");
}

// Missing connection fields are no error here: the texts stay empty and the port becomes 0, which
// leaves only the separators of the address.
TEST_F(ServiceTest, GetDsnOfAnEmptyRequest) {
  auto answer = service_.Fetch("POST", "/api/v1/get-dsn", "{}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"DSN":"oracle://:@:0/"})");
}

// Adds the test database to the fixture, and the request bodies that name it. Without a database
// in the environment its tests are skipped, not failed.
class DatabaseServiceTest : public ServiceTest {
 protected:
  // The skip returns from this function, so the database settings are only copied when there are
  // some, and the check of the service is left out with the rest.
  void SetUp() override {
    auto db = TestDatabaseFromEnvironment();
    if (!db) GTEST_SKIP() << kNoTestDatabase;
    db_ = *db;
    ServiceTest::SetUp();
  }
  std::string ConnectBody(std::string_view password) const {
    return fmt::format(R"({{"connect_fields":{}}})", ConnectFieldsJson(db_, password));
  }
  // The extra text lands inside the outer object, right after query_fields, so it must be empty or
  // begin with a comma, as in ,"limit":5.
  std::string QueryBody(std::string_view sql, std::string_view extra = "") const {
    return fmt::format(R"({{"connect_fields":{},"query_fields":{}{}}})", ConnectFieldsJson(db_, db_.password),
                       QueryFieldsJson(sql), extra);
  }
  TestDatabase db_;
};

TEST_F(DatabaseServiceTest, ConnectionCheckAnswersEmptyOrTheServiceError) {
  // Success is an empty body with status 200; only a failure brings JSON.
  auto good = service_.Fetch("POST", "/api/module/v1/check-connection", ConnectBody(db_.password));
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "");

  auto bad = service_.Fetch("POST", "/api/module/v1/check-connection", ConnectBody("wrong"));
  EXPECT_EQ(bad.status, 400);
  auto body = Json(bad.body).as_object();
  EXPECT_EQ(body.at("code"), "bad request");
  EXPECT_EQ(body.at("httpCode"), 400);
  EXPECT_EQ(body.at("title"), "Bad request");
  EXPECT_EQ(body.at("message"), "connect failed");
  EXPECT_THAT(std::string(body.at("error").as_string()), HasSubstr("password authentication failed"));
  EXPECT_FALSE(body.contains("errors"));
  // Searches the whole body, nested error text included. This works because the wrong password is
  // a word that the expected messages do not use.
  EXPECT_THAT(bad.body, Not(HasSubstr("wrong"))) << "no password in an answer";
}

TEST_F(DatabaseServiceTest, RequestsShareTheRunTraceUnlessTheCallerSendsOne) {
  // Wrong passwords are used because a failed check answers with a body that has the traceID; a
  // good one answers with nothing to compare.
  auto first = service_.Fetch("POST", "/api/module/v1/check-connection", ConnectBody("wrong"));
  auto second = service_.Fetch("POST", "/api/module/v1/check-connection", ConnectBody("wrong"));
  const std::string run_trace(Json(first.body).at("traceID").as_string());
  EXPECT_EQ(Json(second.body).at("traceID").as_string(), run_trace);
  EXPECT_NE(run_trace, std::string(32, '0'));

  // A traceparent holds version, trace ID, parent ID and flags, joined by dashes. Only the second
  // part is expected back. The header line brings its own line end.
  auto traced = service_.Fetch("POST", "/api/module/v1/check-connection", ConnectBody("wrong"),
                               fmt::format("traceparent: 00-{}-00f067aa0ba902b7-01\r\n", kTraceParent));
  EXPECT_EQ(Json(traced.body).at("traceID").as_string(), kTraceParent);

  // Filtering by status 400 leaves just the three checks. They ran one after the other, so the
  // third line belongs to the request with the caller's trace.
  auto lines = service_.LogLines("incoming request | StatusCode=400", 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(RunningService::Field(lines[0], "traceId"), run_trace);
  EXPECT_EQ(RunningService::Field(lines[1], "traceId"), run_trace);
  EXPECT_EQ(RunningService::Field(lines[2], "traceId"), kTraceParent);
}

TEST_F(DatabaseServiceTest, PagedRowsWithTotal) {
  // Sorted by n downwards the rows are 7, 6, 5, 4, 3, 2, 1. Offset 4 skips 7 to 4 and limit 2
  // keeps 3 and 2, while the total still counts all 7. The statement ends in a semicolon, which
  // must not get in the way of paging, and numbers come back as strings.
  auto answer = service_.Fetch(
      "POST", "/api/v1/get-rows",
      QueryBody("select g as n, 'r' || g as label from generate_series(1, 7) g;",
                R"(,"limit":2,"offset":4,"order_by":"n","sort_order":2)"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"rows":[{"label":"r3","n":"3"},{"label":"r2","n":"2"}],"total":7})");
}

TEST_F(DatabaseServiceTest, ColumnsOfAStatementAndTheMissingTableAnswer) {
  // The cast fixes the type of the first column, so the answer does not depend on how the server
  // reads a bare literal.
  auto columns = service_.Fetch("POST", "/api/v1/get-columns", QueryBody("select 1.5::numeric as amount, 'x' as name"));
  ASSERT_EQ(columns.status, 200) << columns.body;
  EXPECT_EQ(columns.body, R"({"columns":[{"Name":"amount","Path":"amount","Type":"NUMBER","BaseType":1},)"
                          R"({"Name":"name","Path":"name","Type":"NCHAR","BaseType":0}],"progress_type":null})");

  auto missing = service_.Fetch("POST", "/api/v1/get-columns", QueryBody("select * from no_such_table"));
  EXPECT_EQ(missing.status, 400);
  auto body = Json(missing.body).as_object();
  EXPECT_EQ(body.at("code"), "validation error");
  EXPECT_THAT(std::string(body.at("message").as_string()), StartsWith("not found: "));
  // Compares parsed values, not text, so the order of the keys does not matter.
  EXPECT_EQ(body.at("errors"), Json(R"({"query":{"key":"not found","condition":""}})"));
}

TEST_F(DatabaseServiceTest, LoadDataStreamsOneChunkPerPieceOfTheTransfer) {
  // Uses the client directly instead of Fetch, which returns one joined body and would hide where
  // a chunk ends.
  http::testing::TestClient client(service_.port());
  client.SendRequest("POST", "/api/v1/load-data",
                     QueryBody("select g as n from generate_series(1, 7) g", R"(,"limit":5)"));
  auto head = client.ReadHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(head.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(head.headers.Get("Connection"), "keep-alive");
  EXPECT_EQ(head.headers.Get("Transfer-Encoding"), "chunked");
  std::vector<std::string> chunks;
  while (auto chunk = client.ReadChunk()) chunks.push_back(*chunk);
  // Seven rows in pieces of five make two chunks, of 5 and 2 rows, and only the second says
  // complete.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0],
            R"({"data":[{"n":"1"},{"n":"2"},{"n":"3"},{"n":"4"},{"n":"5"}],"progress":0,"total":0,"complete":false,"error":""})");
  EXPECT_EQ(chunks[1], R"({"data":[{"n":"6"},{"n":"7"}],"progress":0,"total":0,"complete":true,"error":""})");
}

TEST_F(DatabaseServiceTest, LoadDataReportsAFailureInsideTheStream) {
  // Written out by hand because QueryBody always sends the right password.
  auto answer = service_.Fetch("POST", "/api/v1/load-data",
                               fmt::format(R"({{"connect_fields":{},"query_fields":{}}})",
                                           ConnectFieldsJson(db_, "wrong"), QueryFieldsJson("select 1")));
  // The status stays 200 even though the login fails, so a reader of the stream has to look at
  // each chunk's error: here data is null and complete stays false.
  EXPECT_EQ(answer.status, 200);
  auto chunk = Json(answer.body).as_object();
  EXPECT_TRUE(chunk.at("data").is_null());
  EXPECT_EQ(chunk.at("complete"), false);
  EXPECT_THAT(std::string(chunk.at("error").as_string()),
              StartsWith("[bad request] - Bad request: connect failed, error: "));
}

// Requests of one connection string take turns on the same few sessions, and
// the exposition counts them.
TEST_F(DatabaseServiceTest, SessionsAreReusedAcrossRequestsAndCounted) {
  // pg_backend_pid names the server process behind a session, so the number of different values is
  // the number of sessions that served the five requests.
  std::set<std::string> backends;
  for (int i = 0; i < 5; ++i) {
    auto answer = service_.Fetch("POST", "/api/v1/get-rows", QueryBody("select pg_backend_pid() as pid"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    backends.insert(std::string(Json(answer.body).at("rows").at(0).at("pid").as_string()));
  }
  // The page and the count run at once: two sessions at most.
  EXPECT_LE(backends.size(), 2u);
  auto exposition = service_.Fetch("GET", "/metrics_v2");
  ASSERT_EQ(exposition.status, 200);
  EXPECT_THAT(exposition.body, HasSubstr("# TYPE database_sessions_open gauge"));
  // All answers have been received by now, so no session may still count as in use; one that was
  // not given back would show here.
  EXPECT_THAT(exposition.body, HasSubstr(R"(database_sessions_in_use{service="database-oracle"} 0)"));
  EXPECT_THAT(exposition.body, HasSubstr(R"(database_sessions_closed_total{reason="failed",service="database-oracle"} 0)"));
}

// Far more requests at once than sessions: they wait their turn, on at most
// a thread each and one for each of their statements, and the monitoring
// routes answer at once all the while.
// More requests at once than one database host may have waiting: those
// beyond its hundred waiting places are refused at once (503, to be tried
// again in a second), the others served in turn on its ten sessions.
TEST_F(DatabaseServiceTest, ManyRequestsAtOnceAreServedInTurnOrRefusedAtOnce) {
  constexpr int kRequests = 400;
  // The counters are shared by all client threads and the loop below, hence atomic; the text of an
  // unexpected answer is guarded by the mutex instead.
  std::atomic<int> answered{0}, ok{0}, refused{0};
  std::mutex mu;
  std::string other;  // the last answer neither 200 nor refused
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&] {
      auto answer = service_.Fetch("POST", "/api/v1/get-rows", QueryBody("select pg_sleep(0.02) as slept"));
      if (answer.status == 200) {
        // A 503 counts as a refusal only with its Retry-After of 1 and the busy message; any other
        // 503 ends up in the last branch and fails the sum below.
        ++ok;
      } else if (answer.status == 503 && answer.headers.Get("Retry-After") == "1" &&
                 answer.body.find("is busy") != std::string::npos) {
        ++refused;
      } else {
        std::lock_guard lock(mu);
        other = std::to_string(answer.status) + " " + answer.body;
      }
      // Counted after the outcome and in every branch, because the loop below ends only once all
      // requests are counted here.
      ++answered;
    });
  }
  // The highest of samples taken about every 20 ms, so a shorter peak may go unseen.
  int peak_threads = 0;
  int health_answers_during_the_load = 0;
  while (answered < kRequests) {
    service_.process().OutputSoFar();  // reads the log lines, so that the service's output never fills
    peak_threads = std::max(peak_threads, ThreadsOf(service_.process().pid()));
    // Health is asked only until 200 of the 400 requests are answered, so that a counted answer
    // really came under load and not at its tail.
    if (answered < kRequests / 2 && service_.Fetch("GET", "/api/health-check").status == 200) {
      ++health_answers_during_the_load;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After the joins no thread writes any more, so the text can be read below without the lock.
  for (auto& client : clients) client.join();
  EXPECT_EQ(ok + refused, kRequests) << "every request answered 200, or 503 with Retry-After; another: " << other;
  // The hundred waiting places alone guarantee this many; how many more succeed depends on how
  // fast places become free.
  EXPECT_GE(ok, 100) << "those that found a waiting place were served";
  EXPECT_GT(health_answers_during_the_load, 0) << "health answered while the requests waited";
  // Request threads for those that found room, statement threads for their
  // page and count, and the few threads of the service itself.
  EXPECT_LT(peak_threads, 400) << "threads stay bounded";
}

// The 1,500th of 2,000 rows fails on the server after the first block of 1,000 was read.
constexpr char kFailsOnRow1500[] = "select g as n, 1 / (1500 - g) as q from generate_series(1, 2000) g";

TEST_F(DatabaseServiceTest, AFetchThatFailsPartWayIsAnswered500) {
  // In row 1500 the divisor 1500 - g is 0. A status of 500 is possible only if nothing was sent
  // before the last row was read, although the first 1,000 rows had arrived without error.
  auto answer = service_.Fetch("POST", "/api/v1/get-rows", QueryBody(kFailsOnRow1500));
  EXPECT_EQ(answer.status, 500) << answer.body.substr(0, 200);
  EXPECT_EQ(Json(answer.body).at("code"), "internal server error");
}

TEST_F(DatabaseServiceTest, AFetchThatFailsPartWayEndsTheStreamWithTheFailure) {
  // Two pieces of 500 rows fit into the block that is read before the failure. The status can no
  // longer tell of it, so the stream has to.
  auto answer = service_.Fetch("POST", "/api/v1/load-data", QueryBody(kFailsOnRow1500, R"(,"limit":500)"));
  ASSERT_EQ(answer.status, 200);
  // The chunks arrive back to back; the last one carries the failure.
  EXPECT_THAT(answer.body, Not(HasSubstr(R"("complete":true)")));
  // Fetch gives the chunks joined into one text. The last one starts at the last {"data": in it;
  // the rows cannot be mistaken for it, as their keys are n and q.
  const std::size_t last = answer.body.rfind(R"({"data":)");
  ASSERT_NE(last, std::string::npos) << answer.body.substr(0, 200);
  auto chunk = Json(answer.body.substr(last)).as_object();
  EXPECT_EQ(chunk.at("complete"), false);
  EXPECT_THAT(std::string(chunk.at("error").as_string()), HasSubstr("division by zero"));
}

// Whether the backend with this process ID is still connected, seen from a connection of the test's own.
bool BackendAlive(const TestDatabase& db, const std::string& backend_pid) {
  // Opened anew for every call and apart from the service's sessions, so that looking does not
  // disturb what is being looked at.
  auto handle = db::Handle::Open(db.Url(), db.Sessions());
  auto rows = handle->Query(core::Context::Background(),
                            "select count(*) from pg_stat_activity where pid = " + backend_pid);
  std::vector<db::Value> values;
  // The conditions run from left to right, so the value is read only after a row was fetched and
  // scanned. A process ID matches one connection or none, and a count other than 0 means it is
  // still there.
  const bool alive = rows && rows->Next() && !rows->Scan(values) && std::get<db::Number>(values.front()).text != "0";
  handle->Close();
  return alive;
}

TEST_F(DatabaseServiceTest, ClientLeavingMidStreamEndsTheStatementAndItsSession) {
  std::string backend;
  {
    http::testing::TestClient client(service_.port());
    // Five million rows in pieces of 1,000 take long enough that the statement is still running
    // when the client leaves after its first chunk.
    client.SendRequest("POST", "/api/v1/load-data",
                       QueryBody("select g, pg_backend_pid() as backend from generate_series(1, 5000000) g",
                                 R"(,"limit":1000)"));
    ASSERT_EQ(client.ReadHead().status, 200);
    auto chunk = client.ReadChunk();
    ASSERT_TRUE(chunk.has_value());
    // Each row carries the process ID of the session that reads it, so the test knows which one to
    // watch afterwards.
    backend = std::string(Json(*chunk).at("data").at(0).at("backend").as_string());
    ASSERT_TRUE(BackendAlive(db_, backend)) << "the load is under way";
  }  // the client goes away
  bool alive = true;
  // Looks up to 300 times with 100 ms before each, about 30 seconds, and stops as soon as the
  // session is gone.
  for (int attempt = 0; attempt < 300 && alive; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    alive = BackendAlive(db_, backend);
  }
  EXPECT_FALSE(alive) << "the reader closed its connection";
}

// A rollout's stop: the registration goes at once and readiness turns false;
// new requests are answered while callers learn of it; the answers in
// progress finish whole.
TEST_F(DatabaseServiceTest, AStopLetsTheAnswersInProgressFinish) {
  // Declared before the service and so destroyed after it: the registry is still there for
  // whatever the service sends while it ends.
  http::testing::DiscoveryStandIn discovery;
  RunningService service(std::map<std::string, std::string>{
      {"TESSARONYX_PLUGIN_ORACLE_DISCOVERY_URL", discovery.Address()}, {"TESSARONYX_PLUGIN_ORACLE_STOP_DELAY", "2"}});
  ASSERT_TRUE(service.Listening());
  // The stop must come after the registration is confirmed, or there would be no finished
  // registration to withdraw.
  ASSERT_TRUE(service.process().WaitForOutput("plugin-service registry success")) << service.process().OutputSoFar();
  EXPECT_EQ(service.Fetch("GET", "/api/ready").body, R"({"ready":true})");

  constexpr int kRows = 400000;
  // Reads just one chunk before the stop and the rest afterwards, so that this answer is the one
  // in progress when the signal arrives.
  http::testing::TestClient stream(service.port());
  stream.SendRequest("POST", "/api/v1/load-data",
                     QueryBody(fmt::format("select g from generate_series(1, {}) g", kRows), R"(,"limit":1000)"));
  ASSERT_EQ(stream.ReadHead().status, 200);
  auto chunk = stream.ReadChunk();
  ASSERT_TRUE(chunk.has_value());
  // The first chunk's rows count too; the loop after the stop adds the others to reach 400,000.
  std::size_t rows = Json(*chunk).at("data").as_array().size();

  const auto stop_began = std::chrono::steady_clock::now();
  service.process().Signal(SIGTERM);
  // Looks at the latest request the registry received. There is one by now, since the service has
  // registered.
  auto withdrawn = [&] { return discovery.Seen().back().method == "DELETE"; };
  // Gives the withdrawal one second, half of the stop delay of two, so that readiness and the late
  // request can still be checked within the delay.
  while (!withdrawn() && std::chrono::steady_clock::now() < stop_began + std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(withdrawn()) << "the registration goes first";
  auto readiness = service.Fetch("GET", "/api/ready");
  EXPECT_EQ(readiness.status, 503);
  EXPECT_EQ(readiness.body, R"({"ready":false})");
  // One second into the delay of two: the service already says it is not ready, but must still
  // serve callers that have not noticed.
  std::this_thread::sleep_until(stop_began + std::chrono::seconds(1));
  auto latecomer = service.Fetch("POST", "/api/v1/get-rows", QueryBody("select 1 as one"));
  EXPECT_EQ(latecomer.status, 200) << latecomer.body;

  bool complete = false;
  // Ends at the close of the stream. The flag is overwritten by each piece, so what remains is the
  // word of the last one.
  while (auto next = stream.ReadChunk()) {
    const boost::json::value piece = Json(*next);
    rows += piece.at("data").as_array().size();
    complete = piece.at("complete").as_bool();
  }
  // An exact count: a stream cut short by the stop would have fewer rows, even if it ended tidily.
  EXPECT_EQ(rows, std::size_t{kRows});
  EXPECT_TRUE(complete);
  auto result = service.process().Wait();
  EXPECT_EQ(result.status, 0) << result.err.substr(0, 8000);
  EXPECT_THAT(result.out, Not(HasSubstr("timed out")));
}

// What still runs when stop.timeout is over is cancelled, and its caller told.
TEST_F(DatabaseServiceTest, AStopCancelsWhatStillRunsAtItsEnd) {
  // The delay stays 0 and the stop may take one second, far less than the 60 the statement sleeps,
  // so it can only end by being cancelled.
  RunningService service(std::map<std::string, std::string>{{"TESSARONYX_PLUGIN_ORACLE_STOP_TIMEOUT", "1"}});
  ASSERT_TRUE(service.Listening());
  http::testing::TestClient client(service.port());
  client.SendRequest("POST", "/api/v1/get-rows", QueryBody("select pg_sleep(60) as slept"));
  // Give the statement time to start; should the stop come earlier, the request ends the same way.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  service.process().Signal(SIGTERM);
  // The connection outlives the signal: the caller gets a proper answer with status 500 instead of
  // a closed connection.
  auto answer = client.Read();
  EXPECT_EQ(answer.status, 500) << "the statement was cancelled, not awaited";
  auto result = service.process().Wait();
  EXPECT_EQ(result.status, 0) << result.err.substr(0, 8000);
  EXPECT_THAT(result.out, HasSubstr("for component: \\\"httpServer\\\" (order: 3)"));
}

// A service that cannot serve says why on standard error and ends with
// status 1, so that its supervisor starts it again.
TEST(ServiceStart, PortInUseEndsTheProcessWithStatusOne) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, which lets the system choose a free one.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof(addr);
  // Reads back the port the system chose, to hand the same one to the service.
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);

  RunningService service({}, ntohs(addr.sin_port));
  // Waits for the end before the holder is closed; freed earlier, the port might let the service
  // start after all.
  auto result = service.process().Wait();
  close(holder);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("HttpServer Start ListenAndServe failed: listen tcp"));
  // Even a failed start goes through the orderly stop, which reports the server component.
  EXPECT_THAT(result.out, HasSubstr("for component: \\\"httpServer\\\" (order: 3)"));
}

TEST(ServiceStart, ABrokerUnreachableOnceRegisteredEndsTheProcessWithStatusOne) {
  http::testing::DiscoveryStandIn discovery;
  // These settings replace those of a test broker in the environment. Nothing is expected to
  // listen on the free port, so dialling fails once the registration has gone through.
  RunningService service(std::map<std::string, std::string>{
      {"TESSARONYX_PLUGIN_ORACLE_DISCOVERY_URL", discovery.Address()},
      {"TESSARONYX_PLUGIN_ORACLE_RABBIT_MQ_HOST", "127.0.0.1"},
      {"TESSARONYX_PLUGIN_ORACLE_RABBIT_MQ_PORT", std::to_string(FreePort())}});
  auto result = service.process().Wait();
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("provideRabbit Dial failed"));
  // The registration had already succeeded when the broker failed, so it has to be taken back
  // before the process ends.
  EXPECT_EQ(discovery.Seen().back().method, "DELETE") << "the registration is withdrawn";
}

// Registered once the registry lists the service, withdrawn first at stop.
TEST(ServiceStart, RegistersWithTheDiscoveryServiceAndWithdrawsFirstAtStop) {
  http::testing::DiscoveryStandIn discovery;
  RunningService service(std::map<std::string, std::string>{
      {"TESSARONYX_PLUGIN_ORACLE_DISCOVERY_URL", discovery.Address()},
      {"TESSARONYX_PLUGIN_ORACLE_MODULE_BACK_URL", "http://10.1.2.3:6054"}});
  ASSERT_TRUE(service.Listening());
  ASSERT_TRUE(service.process().WaitForOutput("plugin-service registry success")) << service.process().OutputSoFar();
  ASSERT_EQ(discovery.Registrations().size(), 1u);
  const boost::json::value registration = Json(discovery.Registrations().front());
  EXPECT_EQ(registration.at("name").as_string(), "database-oracle");
  EXPECT_EQ(registration.at("back_url").as_string(), "http://10.1.2.3:6054");
  EXPECT_EQ(registration.at("version").as_string(), "2.9.1");
  EXPECT_FALSE(registration.as_object().contains("role_model"));
  // The service logs its own outgoing requests as well, with the full URL and the status received.
  EXPECT_THAT(service.LogLines("client request | Duration=", 1),
              Contains(HasSubstr("| Status=200 OK | Method=POST | URL=" + discovery.Address() +
                                 "/api/module/v1/discovery")));
  if (std::getenv("ORACLE_TEST_AMQP_HOST")) {
    // Once shipping has started, request lines carry the registration ID.
    while (service.LogLines("instanceID=1 ").empty() && service.process().pid() > 0) {
      // Every round makes a fresh request, since lines already written cannot gain the ID later.
      // The assertion ends the loop if the service stops answering.
      ASSERT_EQ(service.Fetch("GET", "/api/v1/info").status, 200);
    }
  }

  service.process().Signal(SIGTERM);
  auto result = service.process().Wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(discovery.Seen().back().method, "DELETE");
  // The identifier is the one the registry gave, 1 here, and the same one that the request lines
  // carry as instanceID.
  EXPECT_EQ(discovery.Seen().back().target, "/api/module/v1/discovery/1");
  // Positions in the output stand for the order of events. Each must be found before they are
  // compared, because npos is the largest value and would pass for a very late line.
  const std::size_t withdrawn = result.out.find("for component: \\\"serviceRegistry\\\" (order: 1)");
  const std::size_t server_stopped = result.out.find("for component: \\\"httpServer\\\" (order: 3)");
  ASSERT_NE(withdrawn, std::string::npos) << result.out;
  ASSERT_NE(server_stopped, std::string::npos) << result.out;
  EXPECT_LT(withdrawn, server_stopped);
  if (std::getenv("ORACLE_TEST_AMQP_HOST")) {
    // Log shipping started after the registration; its connection closes last.
    const std::size_t broker_closed = result.out.find("for component: \\\"rabbitMQ\\\" (order: 4)");
    ASSERT_NE(broker_closed, std::string::npos) << result.out;
    EXPECT_LT(server_stopped, broker_closed);
  }
}

// A stop while the registry has not confirmed the registration withdraws identifier 0.
TEST(ServiceStart, StopDuringRegistrationWithdrawsIdentifierZero) {
  http::testing::DiscoveryStandIn discovery;
  // The registry accepts the registration but does not list the service, so the confirmation keeps
  // failing and is tried again.
  discovery.Answer("GET", "/api/v1/discovery/database-oracle", 404);
  RunningService service(
      std::map<std::string, std::string>{{"TESSARONYX_PLUGIN_ORACLE_DISCOVERY_URL", discovery.Address()}});
  ASSERT_TRUE(service.Listening());
  // This line shows that a first attempt has failed and the service is waiting for the next, which
  // is where the stop should meet it.
  ASSERT_TRUE(service.process().WaitForOutput("Retrying in 1s")) << service.process().OutputSoFar();

  service.process().Signal(SIGTERM);
  auto result = service.process().Wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(discovery.Seen().back().method, "DELETE");
  // No identifier was confirmed, so the withdrawal carries 0, yet it is still sent and the process
  // ends with status 0.
  EXPECT_EQ(discovery.Seen().back().target, "/api/module/v1/discovery/0");
  EXPECT_THAT(result.out, HasSubstr("discovery_service service register HealthCheck failed: please, check back_url"));
  EXPECT_THAT(result.out, Not(HasSubstr("plugin-service registry success")));
}

TEST(ServiceStart, ResponseBodiesAreLoggedWhenAskedFor) {
  RunningService service(std::map<std::string, std::string>{{"TESSARONYX_PLUGIN_ORACLE_LOG_WITH_RESPONSE", "true"}});
  ASSERT_TRUE(service.Listening());
  // An empty request has a short, fixed answer that needs no database, so the whole logged body
  // can be compared.
  service.Fetch("POST", "/api/v1/get-dsn", "{}");
  auto lines = service.LogLines("incoming request", 1);
  ASSERT_EQ(lines.size(), 1u);
  // The message stands in double quotes in the log, so the quotes of the JSON body are escaped:
  // {"DSN" is written as {\"DSN\". The last quote closes the message, which shows that nothing
  // follows the body.
  EXPECT_THAT(lines[0], HasSubstr(R"(Path=/api/v1/get-dsn | ResponseBody={\"DSN\":\"oracle://:@:0/\"}")"));
}

}  // namespace
}  // namespace testsupport
