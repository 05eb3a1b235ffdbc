// The database layer against the real PostgreSQL of scripts/test-services,
// reached through psqlODBC exactly as production reaches Oracle.

#include "db/handle.hpp"

#include <cmath>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/context.hpp"
#include "db/database_error.hpp"
#include "support/test_database.hpp"

namespace db {
namespace {

using namespace std::chrono_literals;

class HandleTest : public testing::Test {
 protected:
  void SetUp() override {
    auto pg = testsupport::TestDatabaseFromEnvironment();
    if (!pg) GTEST_SKIP() << testsupport::kNoTestDatabase;
    pg_ = *pg;
    auto handle = Handle::Open(pg_.Url(), pg_.Sessions());
    ASSERT_TRUE(handle.ok()) << handle.error().Text();
    handle_ = *handle;
  }
  void TearDown() override {
    if (handle_) {
      EXPECT_FALSE(handle_->Close()) << "close";
    }
  }

  // All rows of the statement; fails the test on any error.
  std::vector<std::vector<Value>> ReadAll(std::string_view sql, std::span<const std::int64_t> args = {}) {
    auto rows = handle_->Query(core::Context::Background(), sql, args);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().Text();
    if (!rows.ok()) return {};
    return ReadRest(*rows);
  }

  static std::vector<std::vector<Value>> ReadRest(Rows& rows) {
    std::vector<std::vector<Value>> all;
    while (rows.Next()) {
      auto err = rows.Scan(all.emplace_back());
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_FALSE(rows.Err()) << rows.Err().Text();
    return all;
  }

  core::Error QueryError(std::string_view sql) {
    auto rows = handle_->Query(core::Context::Background(), sql);
    EXPECT_FALSE(rows.ok()) << sql;
    return rows.ok() ? core::Error() : rows.error();
  }

  testsupport::TestDatabase pg_;
  std::optional<Handle> handle_;
};

std::string Text(const Value& value) {
  if (auto* text = std::get_if<std::string>(&value)) return *text;
  if (auto* number = std::get_if<Number>(&value)) return number->text;
  ADD_FAILURE() << "not text, the value kind is " << value.index();
  return {};
}

TEST_F(HandleTest, PingConnectsAndMakesARoundTrip) { EXPECT_FALSE(handle_->Ping(core::Context::Background())); }

TEST_F(HandleTest, WrongPasswordFailsThePingWithoutShowingIt) {
  auto handle = Handle::Open(pg_.Url(pg_.user, "Wrong-Secret-42", pg_.database), pg_.Sessions());
  ASSERT_TRUE(handle.ok()) << "opening connects nothing yet";
  const core::Error err = handle->Ping(core::Context::Background());
  ASSERT_TRUE(err);
  const auto* db_err = core::As<DatabaseError>(err);
  ASSERT_NE(db_err, nullptr) << err.Text();
  EXPECT_NE(err.Text().find("password authentication failed"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("Wrong-Secret-42"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("PWD"), std::string::npos) << err.Text();
}

TEST_F(HandleTest, AnUnparseableUrlIsRefusedAtOpen) {
  auto handle = Handle::Open("oracle://" + pg_.user + ":" + pg_.password + "@" + pg_.host + "/x", pg_.Sessions());
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().Text().find(pg_.password), std::string::npos) << handle.error().Text();
}

// A database name that tries to add a keyword reaches the server whole
// (psqlODBC takes the braces off the password only, so they come along).
TEST_F(HandleTest, FieldValuesCannotAddConnectionKeywords) {
  const std::string database = pg_.database + ";DATABASE=" + pg_.database;
  auto handle = Handle::Open(pg_.Url(pg_.user, pg_.password, database), pg_.Sessions());
  ASSERT_TRUE(handle.ok()) << handle.error().Text();
  const core::Error err = handle->Ping(core::Context::Background());
  ASSERT_TRUE(err) << "connected to " << pg_.database << " through an injected keyword";
  EXPECT_NE(err.Text().find(database + "}\" does not exist"), std::string::npos) << err.Text();
}

// Every session the handle opens runs the setup statement first: the one that
// pings, and a second one opened while the first still reads.
TEST_F(HandleTest, EverySessionRunsTheSetupStatementFirst) {
  auto handle = Handle::Open(pg_.Url(), SessionSettings{pg_.odbc_template, "SET application_name = 'set up'"});
  ASSERT_TRUE(handle.ok()) << handle.error().Text();
  ASSERT_FALSE(handle->Ping(core::Context::Background()));
  constexpr std::string_view kSetting = "select current_setting('application_name') from generate_series(1, 2)";
  auto first = handle->Query(core::Context::Background(), kSetting);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(first->Next());
  auto second = handle->Query(core::Context::Background(), kSetting);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  for (Rows* rows : {&*first, &*second}) {
    std::vector<Value> values;
    if (rows == &*second) { ASSERT_TRUE(rows->Next()); }
    ASSERT_FALSE(rows->Scan(values));
    EXPECT_EQ(Text(values.at(0)), "set up");
  }
  EXPECT_FALSE(handle->Close());
}

TEST_F(HandleTest, AFailingSetupStatementFailsThePing) {
  auto handle = Handle::Open(pg_.Url(), SessionSettings{pg_.odbc_template, "SET no_such_setting_at_all = 1"});
  ASSERT_TRUE(handle.ok()) << handle.error().Text();
  const core::Error err = handle->Ping(core::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("db the session's setup statement failed: ")) << err.Text();
  EXPECT_NE(core::As<DatabaseError>(err), nullptr) << err.Text();
  EXPECT_FALSE(handle->Close());
}

TEST_F(HandleTest, DriverManagerPrefixIsStripped) {
  auto handle = Handle::Open(pg_.Url(), SessionSettings{"DRIVER={No Such Driver};SERVER={host}"});
  ASSERT_TRUE(handle.ok()) << handle.error().Text();
  const core::Error err = handle->Ping(core::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("Can't open lib 'No Such Driver'")) << err.Text();
}

TEST_F(HandleTest, ASecondStatementWhileTheFirstIsReadGetsItsOwnConnection) {
  const core::Context ctx = core::Context::Background();
  auto first = handle_->Query(ctx, "select pg_backend_pid(), g from generate_series(1, 5000) g");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  std::vector<Value> row;
  ASSERT_TRUE(first->Next());
  ASSERT_FALSE(first->Scan(row));
  const std::string first_pid = Text(row[0]);

  const auto second = ReadAll("select pg_backend_pid()");
  ASSERT_EQ(second.size(), 1u);
  const std::string second_pid = Text(second[0][0]);
  EXPECT_NE(second_pid, first_pid);

  EXPECT_EQ(ReadRest(*first).size(), 4999u);
}

TEST_F(HandleTest, EndingTheContextCancelsARunningStatement) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  // Had the server not been told, the statement would end normally after 30 s and yield a row.
  auto rows = handle_->Query(ctx, "select pg_sleep(30)");
  ASSERT_FALSE(rows.ok()) << "the statement ran to its end";
  EXPECT_TRUE(core::Is(rows.error(), core::Canceled())) << rows.error().Text();
  EXPECT_FALSE(handle_->Ping(core::Context::Background())) << "the handle stays usable";
}

TEST_F(HandleTest, AnEndedContextStopsReadingBetweenRows) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto rows = handle_->Query(ctx, "select g from generate_series(1, 10) g");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_TRUE(rows->Next());
  cancel();
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(core::Is(rows->Err(), core::Canceled())) << rows->Err().Text();
}

TEST_F(HandleTest, ColumnsCarryOraclesTypeNamesAndValueKinds) {
  auto rows = handle_->Query(core::Context::Background(), "select * from db_value_types");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  using enum ValueKind;
  struct Want {
    std::string_view name, type_name;
    ValueKind kind;
  };
  const std::vector<Want> want = {
      {"id", "NUMBER", kNumber},
      {"c_varchar", "NCHAR", kText},
      {"c_text", "NCHAR", kText},
      {"c_bpchar", "CHAR", kText},
      {"c_numeric", "NUMBER", kNumber},
      {"c_int2", "NUMBER", kNumber},
      {"c_int4", "NUMBER", kNumber},
      {"c_int8", "NUMBER", kNumber},
      {"c_float4", "IBFloat", kDouble},
      {"c_float8", "IBDouble", kDouble},
      {"c_date", "DATE", kTimePoint},
      {"c_timestamp", "TimeStampDTY", kTimePoint},
      {"c_timestamptz", "TimeStampTZ_DTY", kTimePoint},
      {"c_bytea", "RAW", kBytes},
      {"c_interval", "IntervalDS_DTY", kSpan},
      {"c_interval_ym", "IntervalYM_DTY", kText},
      {"c_bool", "NUMBER", kNumber},
  };
  const std::vector<Column>& columns = rows->Columns();
  ASSERT_EQ(columns.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(columns[i].name, want[i].name);
    EXPECT_EQ(columns[i].type_name, want[i].type_name) << want[i].name;
    EXPECT_EQ(columns[i].kind, want[i].kind) << want[i].name;
  }
}

TEST_F(HandleTest, ValuesArriveInTheFormOfTheirKind) {
  const auto rows = ReadAll(
      "select c_varchar, c_text, c_bpchar, c_numeric, c_int2, c_int4, c_int8, c_float4, c_float8, c_date, c_timestamp,"
      " c_timestamptz, c_timestamptz::timestamp, c_bytea, c_interval, c_interval_ym, c_bool"
      " from db_value_types order by id");
  ASSERT_EQ(rows.size(), 2u);
  const std::vector<Value>& v = rows[0];
  ASSERT_EQ(v.size(), 17u);
  EXPECT_EQ(v[0], Value(std::string("Grüße")));
  EXPECT_EQ(v[1], Value(std::string("long text ✓")));
  EXPECT_EQ(v[2], Value(std::string("ab ")));
  EXPECT_EQ(v[3], Value(Number{"12.5"}));
  EXPECT_EQ(v[4], Value(Number{"-7"}));
  EXPECT_EQ(v[5], Value(Number{"2147483647"}));
  EXPECT_EQ(v[6], Value(Number{"9223372036854775807"}));
  EXPECT_EQ(v[7], Value(0.1));
  EXPECT_EQ(v[8], Value(-2.5));
  EXPECT_EQ(v[9], Value(TimePoint{2024, 3, 5, 0, 0, 0, 0}));
  EXPECT_EQ(v[10], Value(TimePoint{2024, 3, 5, 7, 8, 9, 123456000}));
  // A zoned timestamp arrives in the session's zone, like the plain cast of it.
  EXPECT_EQ(v[11], v[12]);
  EXPECT_EQ(std::get<TimePoint>(v[11]).nanosecond, 500000000);
  EXPECT_EQ(v[13], Value(Bytes{std::string("\xff\x00\xfe" "A", 4)}));
  EXPECT_EQ(v[14], Value(Span(26h + 3min + 4500ms)));
  EXPECT_EQ(v[15], Value(std::string("1 year 2 mons")));
  EXPECT_EQ(v[16], Value(Number{"1"}));
  for (const Value& value : rows[1]) EXPECT_TRUE(IsNull(value)) << value.index();
}

TEST_F(HandleTest, SpecialDoublesArriveAsDoubles) {
  const auto rows = ReadAll("select 'NaN'::float8, 'Infinity'::float8, '-Infinity'::float4");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<double>(rows[0][0]));
  EXPECT_TRUE(std::isnan(std::get<double>(rows[0][0])));
  EXPECT_EQ(rows[0][1], Value(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(rows[0][2], Value(-std::numeric_limits<double>::infinity()));
}

// psqlODBC declares a varchar without length as 255 characters and a numeric
// without precision as 28 digits; longer values must still arrive whole,
// whether rows come in blocks or one by one beside a long column.
TEST_F(HandleTest, ValuesLongerThanTheirDeclaredSizeArriveWhole) {
  const std::string long_text(5000, 'x');
  const std::string long_number(200, '9');
  for (const std::string_view extra : {"", ", 'text column'::text"}) {
    const auto rows = ReadAll(fmt::format("select repeat('x', 5000)::varchar, repeat('9', 200)::numeric, g{} "
                                          "from generate_series(1, 3) g",
                                          extra));
    ASSERT_EQ(rows.size(), 3u) << extra;
    for (const auto& row : rows) {
      EXPECT_EQ(row[0], Value(long_text)) << extra;
      EXPECT_EQ(row[1], Value(Number{long_number})) << extra;
    }
    EXPECT_EQ(rows[2][2], Value(Number{"3"})) << extra;
  }
}

TEST_F(HandleTest, LongValuesArriveInPieces) {
  const auto rows = ReadAll("select repeat('é', 100000)::text, decode(repeat('ff', 200000), 'hex')");
  ASSERT_EQ(rows.size(), 1u);
  std::string want_text;
  for (int i = 0; i < 100000; ++i) want_text += "é";
  EXPECT_EQ(rows[0][0], Value(want_text));
  EXPECT_EQ(rows[0][1], Value(Bytes{std::string(200000, '\xff')}));
}

TEST_F(HandleTest, IntegerParametersBindToPlaceholders) {
  const std::int64_t offset_and_limit[] = {3, 2};
  const auto rows = ReadAll("select g from generate_series(1, 10) g order by g OFFSET ? ROWS FETCH NEXT ? ROWS ONLY",
                            offset_and_limit);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Value(Number{"4"}));
  EXPECT_EQ(rows[1][0], Value(Number{"5"}));
}

TEST_F(HandleTest, DatabaseErrorsCarryOraclesNumbers) {
  struct Case {
    std::string_view sql;
    int number;
    std::string_view sqlstate;
    std::string_view message_start;
  };
  for (const Case& c : {Case{"select * from no_such_table", 942, "42P01", "ERROR: relation \"no_such_table\""},
                        Case{"selec 1 from dual", 923, "42601", "ERROR: syntax error"}}) {
    const core::Error err = QueryError(c.sql);
    const auto* db_err = core::As<DatabaseError>(err);
    ASSERT_NE(db_err, nullptr) << err.Text();
    EXPECT_EQ(db_err->Number(), c.number) << err.Text();
    EXPECT_EQ(db_err->SqlState(), c.sqlstate) << err.Text();
    EXPECT_TRUE(err.Text().starts_with(c.message_start)) << err.Text();
  }
  EXPECT_FALSE(handle_->Ping(core::Context::Background())) << "the handle stays usable";
}

TEST_F(HandleTest, AStatementWithoutResultHasNoRows) {
  auto rows = handle_->Query(core::Context::Background(), "SET application_name = 'db_test'");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_TRUE(rows->Columns().empty());
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err()) << rows->Err().Text();
}

TEST_F(HandleTest, EachRowIsScannedOnce) {
  auto rows = handle_->Query(core::Context::Background(), "select 1 from dual");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  std::vector<Value> values;
  EXPECT_TRUE(rows->Scan(values)) << "no row yet";
  ASSERT_TRUE(rows->Next());
  EXPECT_FALSE(rows->Scan(values));
  EXPECT_TRUE(rows->Scan(values)) << "the same row again";
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
}

TEST_F(HandleTest, AClosedHandleRunsNothing) {
  ASSERT_FALSE(handle_->Ping(core::Context::Background()));
  ASSERT_FALSE(handle_->Close());
  EXPECT_TRUE(handle_->Ping(core::Context::Background()));
}

}  // namespace
}  // namespace db
