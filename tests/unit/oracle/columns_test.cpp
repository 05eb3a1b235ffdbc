// Describing the columns of a user's statement.

#include <gmock/gmock.h>

#include "unit/oracle/postgres_fixture.hpp"
#include "wire/service_error.hpp"

namespace oracle {
namespace {

using pgtest::QueryFields;

class GetColumns : public pgtest::DatabaseTest {
 protected:
  core::Result<wire::GetColumnsResponse> Describe(std::string sql) const {
    return use_case_->GetColumns(core::Context::Background(), {ConnectFields(), QueryFields(std::move(sql))});
  }
};

TEST_F(GetColumns, SendsTheSubqueryUnderAConditionThatIsNeverTrue) {
  const std::string statement = pgtest::RevealingStatement("where 1");
  auto response = Describe(statement + ";");
  ASSERT_FALSE(response.ok()) << "the statement did not reveal its text";
  EXPECT_THAT(response.error().Text(), testing::HasSubstr("select * from (" + statement + ") t  where 1 = 0"));
}

TEST_F(GetColumns, ReportsNamesTypeNamesAndBaseTypes) {
  auto response = Describe("select * from oracle_value_types");
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(pgtest::Json(*response),
            R"({"columns":[)"
            R"({"Name":"id","Path":"id","Type":"NUMBER","BaseType":1},)"
            R"({"Name":"c_text","Path":"c_text","Type":"NCHAR","BaseType":0},)"
            R"({"Name":"c_numeric","Path":"c_numeric","Type":"NUMBER","BaseType":1},)"
            R"({"Name":"c_float8","Path":"c_float8","Type":"IBDouble","BaseType":1},)"
            R"({"Name":"c_date","Path":"c_date","Type":"DATE","BaseType":2},)"
            R"({"Name":"c_timestamp0","Path":"c_timestamp0","Type":"TimeStampDTY","BaseType":2},)"
            R"({"Name":"c_timestamp","Path":"c_timestamp","Type":"TimeStampDTY","BaseType":2},)"
            R"({"Name":"c_bytea","Path":"c_bytea","Type":"RAW","BaseType":0},)"
            R"({"Name":"c_interval","Path":"c_interval","Type":"IntervalDS_DTY","BaseType":0}],)"
            R"("progress_type":null})");
}

TEST_F(GetColumns, TrailingSemicolonsAndBlanksDoNotMatter) {
  auto plain = Describe("select id, name from oracle_rows_10");
  auto trailing = Describe("  select id, name from oracle_rows_10 ;; \n");
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  ASSERT_TRUE(trailing.ok()) << trailing.error().Text();
  EXPECT_EQ(pgtest::Json(*trailing), pgtest::Json(*plain));
}

TEST_F(GetColumns, ColumnsOfTheSameNameAreAllReported) {
  auto response = Describe("select id, name, id from oracle_rows_10");
  ASSERT_TRUE(response.ok()) << response.error().Text();
  ASSERT_TRUE(response->columns.has_value());
  std::vector<std::string> names;
  for (const auto& column : *response->columns) names.push_back(column.name);
  EXPECT_THAT(names, testing::ElementsAre("id", "name", "id"));
}

struct FailureCase {
  std::string title;
  std::string sql;
  std::string type;
  std::string message_start;
  std::optional<std::string> errors_key;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.title; }
};

class GetColumnsFailure : public GetColumns, public testing::WithParamInterface<FailureCase> {};

TEST_P(GetColumnsFailure, TranslatesTheDatabaseError) {
  const FailureCase& c = GetParam();
  auto response = Describe(c.sql);
  ASSERT_FALSE(response.ok());
  const core::Error& err = response.error();
  EXPECT_TRUE(err.Text().starts_with("module_use_case useCase GetColumns Rows failed: [" + c.type + "]")) << err.Text();
  const auto* service = core::As<wire::ServiceError>(err);
  ASSERT_NE(service, nullptr) << err.Text();
  EXPECT_EQ(service->type, c.type);
  EXPECT_EQ(service->http_code, 400);
  EXPECT_TRUE(service->message.starts_with(c.message_start)) << service->message;
  if (c.errors_key) {
    ASSERT_TRUE(service->errors.has_value());
    EXPECT_EQ(service->errors->size(), 1u);
    EXPECT_TRUE(service->errors->contains(*c.errors_key)) << *c.errors_key;
  } else {
    EXPECT_FALSE(service->errors.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statements, GetColumnsFailure,
    testing::Values(FailureCase{"missing_table", "select * from oracle_no_such_table", "validation error",
                                "not found: ERROR: relation \"oracle_no_such_table\" does not exist", "query"},
                    FailureCase{"misplaced_from", "select id from from oracle_rows_10", "validation error",
                                "syntax error: ERROR: syntax error", "keyword"},
                    FailureCase{"missing_column", "select no_such_column from oracle_rows_10", "bad request",
                                "ERROR: column \"no_such_column\" does not exist", std::nullopt}),
    [](const auto& info) { return info.param.title; });

TEST_F(GetColumns, ConnectionFailuresAreWrapped) {
  auto response =
      use_case_->GetColumns(core::Context::Background(), {WrongPassword(), QueryFields("select 1 from dual")});
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(pgtest::RefusedLogin(response.error(), "module_use_case useCase GetColumns Connect failed: "));
}

}  // namespace
}  // namespace oracle
