// The running service on each real ODBC driver of the test databases, as the
// platform uses it: the columns of a statement, pages of rows and the whole
// stream of a table of long, multi-byte and NULL values, every value exactly
// as stored whatever the driver claims; and a login to a host that never
// answers, ended at the service's own time limit whatever the driver does
// with the login time limit it is given.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "long_values.hpp"
#include "running_service.hpp"
#include "silent_server.hpp"

namespace testsupport {
namespace {

void Append(const boost::json::array& rows, IdsAndNotes& out) {
  for (const boost::json::value& row : rows) {
    const boost::json::value& note = row.at("note");
    out.emplace_back(std::string(row.at("id").as_string()),
                     note.is_null() ? std::nullopt : std::optional<std::string>(std::string(note.as_string())));
  }
}

std::string ConnectFields(std::string_view host, std::string_view port, std::string_view database,
                          std::string_view login, std::string_view password) {
  return fmt::format(
      R"([{{"name":"host","value":"{}"}},{{"name":"port","value":"{}"}},{{"name":"database","value":"{}"}},)"
      R"({{"name":"login","value":"{}"}},{{"name":"password","value":"{}"}}])",
      host, port, database, login, password);
}

std::string QueryBody(const std::string& connect_fields, std::string_view sql, std::string_view extra = "") {
  return fmt::format(R"({{"connect_fields":{},"query_fields":[{{"name":"sql","value":"{}"}}]{}}})", connect_fields, sql,
                     extra);
}

class DriverServiceTest : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override {
    auto database = TestDatabaseFromEnvironment(GetParam());
    if (!database) GTEST_SKIP() << NoTestDatabase(GetParam());
    db_ = *database;
  }

  void StartService(std::map<std::string, std::string> env = {}) {
    env["TESSARONYX_PLUGIN_ORACLE_DATABASE_ODBC_CONNECTION"] = db_.odbc_template;
    env["TESSARONYX_PLUGIN_ORACLE_DATABASE_SESSION_STATEMENT"] = db_.session_statement;
    service_ = std::make_unique<RunningService>(std::move(env));
    ASSERT_TRUE(service_->Listening()) << service_->process().OutputSoFar();
  }

  std::string Healthy() const { return ConnectFields(db_.host, db_.port, db_.database, db_.user, db_.password); }

  TestDatabase db_;
  std::unique_ptr<RunningService> service_;
};

INSTANTIATE_TEST_SUITE_P(Drivers, DriverServiceTest, ::testing::ValuesIn(kDrivers), DriverCaseName);

constexpr char kLongValues[] = "select id, note from read_long_values";

TEST_P(DriverServiceTest, ColumnsOfLongValuesAreTheirOracleTypes) {
  StartService();
  auto answer = service_->Fetch("POST", "/api/v1/get-columns", QueryBody(Healthy(), kLongValues));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const boost::json::array columns = boost::json::parse(answer.body).at("columns").as_array();
  ASSERT_EQ(columns.size(), 2u) << answer.body;
  EXPECT_EQ(columns[0].at("Name"), "id");
  EXPECT_EQ(columns[0].at("Type"), "NUMBER");
  EXPECT_EQ(columns[1].at("Name"), "note");
  // MariaDB's CLOB is the NCLOB family's; PostgreSQL's text is read as NCHAR.
  EXPECT_EQ(columns[1].at("Type"), GetParam() == Driver::kMariaDb ? "OCIClobLocator" : "NCHAR");
}

TEST_P(DriverServiceTest, GetRowsAnswersEveryRowAsStored) {
  StartService();
  const IdsAndNotes stored = StoredLongValues();
  for (const auto& [limit, offset] : {std::pair<int, int>{20, 0}, {0, 0}}) {
    auto answer = service_->Fetch(
        "POST", "/api/v1/get-rows",
        QueryBody(Healthy(), kLongValues,
                  fmt::format(R"(,"limit":{},"offset":{},"order_by":"id","sort_order":1)", limit, offset)));
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 500);
    const boost::json::value page = boost::json::parse(answer.body);
    EXPECT_EQ(page.at("total"), kLongValueRows);
    IdsAndNotes read;
    Append(page.at("rows").as_array(), read);
    const IdsAndNotes want(stored.begin(), limit > 0 ? stored.begin() + limit : stored.end());
    EXPECT_TRUE(read == want) << "a page of " << limit << ": " << read.size() << " rows";
  }
}

TEST_P(DriverServiceTest, LoadDataStreamsEveryRowAsStored) {
  StartService();
  http::testing::TestClient client(service_->port());
  client.SendRequest("POST", "/api/v1/load-data",
                     QueryBody(Healthy(), std::string(kLongValues) + " order by id", R"(,"limit":50)"));
  ASSERT_EQ(client.ReadHead().status, 200);
  IdsAndNotes read;
  bool complete = false;
  while (auto chunk = client.ReadChunk()) {
    const boost::json::value parsed = boost::json::parse(*chunk);
    ASSERT_EQ(parsed.at("error"), "") << chunk->substr(0, 500);
    ASSERT_FALSE(complete) << "a chunk after the complete one";
    complete = parsed.at("complete").as_bool();
    Append(parsed.at("data").as_array(), read);
  }
  EXPECT_TRUE(complete);
  EXPECT_TRUE(read == StoredLongValues()) << read.size() << " rows";
}

// MariaDB Connector/ODBC claims that it reads a bound column again at a row
// of a block and fails the check of it at the first login: it is reported
// once, in the log and in the metrics, and read one row at a time.
TEST_P(DriverServiceTest, ADriverThatFailsTheCheckOfItsBlockReadsIsReportedOnce) {
  StartService();
  for (int request = 0; request < 2; ++request) {
    auto answer = service_->Fetch("POST", "/api/v1/get-rows", QueryBody(Healthy(), kLongValues, R"(,"limit":20)"));
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 500);
  }
  const bool fails = GetParam() == Driver::kMariaDb;
  const std::string exposition = service_->Fetch("GET", "/metrics_v2").body;
  EXPECT_THAT(exposition, ::testing::HasSubstr(fmt::format(
                              "database_drivers_read_row_by_row{{service=\"database-oracle\"}} {}\n", fails ? 1 : 0)));
  const std::vector<std::string> lines = service_->LogLines("is read one row at a time", fails ? 1 : 0);
  ASSERT_EQ(lines.size(), fails ? 1u : 0u);
  if (fails) {
    EXPECT_THAT(lines[0], ::testing::HasSubstr("db driver libmaodbc.so "));
    EXPECT_EQ(RunningService::Field(lines[0], "logLevel"), "warning");
  }
}

// MariaDB's driver ignores SQL_ATTR_LOGIN_TIMEOUT and would wait for the
// silent host for as long as it listens: the request is answered all the same,
// ended at the service's own limit.
TEST_P(DriverServiceTest, ALoginToAHostThatNeverAnswersEndsAtTheConnectTimeout) {
  SilentServer silent;
  StartService({{"TESSARONYX_PLUGIN_ORACLE_DATABASE_CONNECT_TIMEOUT", "2"}});
  auto answer = service_->Fetch(
      "POST", "/api/v1/get-rows",
      QueryBody(ConnectFields("127.0.0.1", std::to_string(silent.port()), "db", "u", "p"), "select 1 from dual"));
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(service_->LogLines("bad credentials or connect timeout", 1).size(), 1u);
  EXPECT_GE(silent.Accepted(), 1) << "no login reached the host";
}

}  // namespace
}  // namespace testsupport
