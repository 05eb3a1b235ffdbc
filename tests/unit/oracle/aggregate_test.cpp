// Aggregate rows and their count, built in the "oracle" dialect and run on
// the test database, which reads that dialect's forms too.

#include <gmock/gmock.h>

#include "unit/oracle/postgres_fixture.hpp"
#include "wire/service_error.hpp"

namespace oracle {
namespace {

using wire::Rule;
using wire::RuleFilter;

class Aggregate : public pgtest::DatabaseTest {
 protected:
  core::Result<wire::GetAggregateResponse> Rows(const std::vector<Rule>& rules) const {
    return Rows(rules, ConnectFields());
  }
  core::Result<wire::GetAggregateResponse> Rows(const std::vector<Rule>& rules, pgtest::Fields fields) const {
    return use_case_->Aggregate(core::Context::Background(), {std::move(fields), rules});
  }
  core::Result<wire::CountAggregateResponse> Count(const std::vector<Rule>& rules, pgtest::Fields fields) const {
    return use_case_->CountAggregate(core::Context::Background(), {std::move(fields), rules});
  }
};

// Sum, median and count of the sales above 5 by region, largest sum first.
Rule SalesByRegion() {
  return Rule{
      .table_name = {"oracle_sales"},
      .group = {"region"},
      .column = {{"region", "", ""}, {"amount", "TOTAL", "SUM"}, {"amount", "MED", "MEDIAN"}, {"id", "N", "COUNT"}},
      .sort = {{"TOTAL", 2}},
      .filter = {RuleFilter{.name = "amount", .action = "GT", .value = 5}}};
}

TEST_F(Aggregate, GroupsFiltersSortsAndPages) {
  Rule rule = SalesByRegion();
  rule.limit = 2;
  rule.offset = 1;
  auto response = Rows({rule});
  ASSERT_TRUE(response.ok()) << response.error().Text();
  // Keys as the result names its columns, written in byte order; values as delivered.
  EXPECT_EQ(pgtest::Json(*response), R"({"rows":[{"MED":20,"N":"3","TOTAL":90,"region":"North"},)"
                                     R"({"MED":15,"N":"1","TOTAL":15,"region":"South"}]})");
}

TEST_F(Aggregate, MatchesTextWithoutLetterCaseAndCombinesFilters) {
  const Rule rule{.table_name = {"oracle_sales"},
                  .column = {{"customer", "", ""}, {"amount", "", ""}},
                  .sort = {{"customer", 1}},
                  .filter = {RuleFilter{.name = "region", .action = "EQ", .value = "North", .logical = "or"},
                             RuleFilter{.name = "customer", .action = "LIKE_I", .value = "C06"}}};
  auto response = Rows({rule});
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(pgtest::Json(*response), R"({"rows":[{"amount":10,"customer":"c01"},{"amount":20,"customer":"c02"},)"
                                     R"({"amount":60,"customer":"c03"},{"amount":100,"customer":"c06"}]})");
}

// The statements are those of the "oracle" dialect: no AS before the derived
// table's alias, FETCH paging, UPPER(..) LIKE UPPER(..) and a VARCHAR2 cast.
TEST_F(Aggregate, SendsTheOracleDialect) {
  const Rule rule{.table_name = {"oracle_revealing"},
                  .column = {{"id", "", ""}},
                  .sort = {{"id", 2}},
                  .filter = {RuleFilter{.name = "label", .action = "LIKE_I", .value = "X"}},
                  .limit = 5,
                  .offset = 2};
  auto rows = Rows({rule});
  ASSERT_FALSE(rows.ok()) << "the statement did not reveal its text";
  EXPECT_THAT(rows.error().Text(),
              testing::AllOf(testing::HasSubstr("SELECT \"id\" FROM (SELECT "),
                             testing::HasSubstr("UPPER(\"label\") LIKE UPPER('%X%')"),
                             testing::HasSubstr(") \"t1\" ORDER BY \"id\" DESC OFFSET 2 ROWS FETCH NEXT 5 ROWS ONLY")));

  auto count = Count({rule}, ConnectFields());
  ASSERT_FALSE(count.ok()) << "the statement did not reveal its text";
  EXPECT_THAT(count.error().Text(), testing::HasSubstr("SELECT COUNT(*) FROM (SELECT "));
  EXPECT_THAT(count.error().Text(), testing::HasSubstr(") \"t1\""));
  EXPECT_THAT(count.error().Text(), testing::Not(testing::HasSubstr("FETCH")));
}

TEST_F(Aggregate, NoRowsAnswerNull) {
  Rule rule = SalesByRegion();
  rule.filter = {RuleFilter{.name = "amount", .action = "GT", .value = 1000}};
  auto response = Rows({rule});
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(pgtest::Json(*response), R"({"rows":null})");
}

TEST_F(Aggregate, CountsGroupsBeforePaging) {
  const Rule rule{.table_name = {"oracle_orders"},
                  .group = {"customer"},
                  .column = {{"customer", "", ""}, {"amount", "S", "SUM"}},
                  .sort = {{"customer", 1}},
                  .limit = 10};
  auto count = Count({rule}, ConnectFields());
  ASSERT_TRUE(count.ok()) << count.error().Text();
  EXPECT_EQ(count->total, 25);
  auto rows = Rows({rule});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_TRUE(rows->rows.has_value());
  EXPECT_EQ(rows->rows->size(), 10u) << "the rows are paged";
}

TEST_F(Aggregate, AnObjectFilterValueFailsToRenderBeforeConnecting) {
  Rule rule = SalesByRegion();
  rule.filter = {RuleFilter{.name = "region", .action = "EQ", .value = json::Object{{"a", 1}}}};
  // Fields that cannot connect: a connection attempt would fail differently.
  auto rows = Rows({rule}, Unreachable());
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(rows.error().Text().starts_with("plugin_use_case useCase Aggregate ToSQL failed: "))
      << rows.error().Text();
  EXPECT_EQ(core::As<wire::ServiceError>(rows.error()), nullptr) << rows.error().Text();

  // The count connects first.
  auto unreachable = Count({rule}, Unreachable());
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error().Text().starts_with("connection_service connService Connect Open failed: "))
      << unreachable.error().Text();
  auto count = Count({rule}, ConnectFields());
  ASSERT_FALSE(count.ok());
  EXPECT_TRUE(count.error().Text().starts_with("plugin_use_case useCase CountAggregate ToSQL failed: "))
      << count.error().Text();
}

TEST_F(Aggregate, ConnectionFailuresPassUnchanged) {
  auto rows = Rows({SalesByRegion()}, WrongPassword());
  auto count = Count({SalesByRegion()}, WrongPassword());
  for (const core::Error& err : {rows.error(), count.error()}) {
    EXPECT_TRUE(pgtest::RefusedLogin(err, "connection_service connService Connect Open failed: "));
  }
}

TEST_F(Aggregate, AResultWithTwoColumnsOfTheSameNameFailsWhenRead) {
  const Rule rule{.table_name = {"oracle_sales"}, .column = {{"region", "R", ""}}, .select = {"R", "R"}};
  auto rows = Rows({rule});
  ASSERT_FALSE(rows.ok());
  EXPECT_THAT(rows.error().Text(), testing::HasSubstr("two columns named R"));
}

TEST_F(Aggregate, AStatementTheDatabaseRejectsFailsUnchanged) {
  const Rule rule{.table_name = {"oracle_no_such_table"}, .column = {{"a", "", ""}}};
  auto rows = Rows({rule});
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(rows.error().Text().starts_with("ERROR: relation \"oracle_no_such_table\" does not exist"))
      << rows.error().Text();
}

}  // namespace
}  // namespace oracle
