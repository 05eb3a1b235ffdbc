#include "querybuilder/builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sql_text.hpp"

namespace querybuilder {
namespace {

using testing::AggregateSql;
using testing::CountSql;

const std::vector<std::string> kOrders{"SALES", "ORDERS"};
const std::vector<std::string> kCustomers{"SALES", "CUSTOMERS"};

RuleFilter Eq(std::string name, json::Any value) {
  return RuleFilter{.name = std::move(name), .action = "EQ", .value = std::move(value)};
}

// Regions with their paid totals, largest first, ten at most.
Rule PaidTotalsByRegion() {
  return Rule{
      .table_name = kOrders,
      .group = {"REGION"},
      .column = {{"REGION", "", "GROUP"}, {"AMOUNT", "TOTAL", "SUM"}},
      .sort = {{"TOTAL", "", 2}},
      .filter = {Eq("STATUS", "PAID")},
      .limit = 10,
  };
}

// The customers of rule 0's orders, joined by CUSTOMERS.ID = ORDERS.CUSTOMER_ID.
Rule JoinedCustomers(std::optional<std::string> join_type) {
  return Rule{
      .table_name = kCustomers,
      .foreign_key = "ID",
      .join_table = kOrders,
      .join_column = "CUSTOMER_ID",
      .join_type = std::move(join_type),
  };
}

constexpr char kPaidTotalsInner[] =
    R"((SELECT "SALES"."ORDERS"."REGION", SUM("SALES"."ORDERS"."AMOUNT") AS "TOTAL" FROM "SALES"."ORDERS" )"
    R"(WHERE ("STATUS" = 'PAID') GROUP BY "SALES"."ORDERS"."REGION"))";

TEST(BuildAggregate, GroupedFilteredSortedAndPaged) {
  std::vector<Rule> rules{PaidTotalsByRegion()};
  EXPECT_EQ(AggregateSql("postgres", rules), std::string(R"(SELECT "REGION", "TOTAL" FROM )") + kPaidTotalsInner +
                                                 R"( AS "t1" ORDER BY "TOTAL" DESC LIMIT 10)");
  EXPECT_EQ(AggregateSql("oracle", rules), std::string(R"(SELECT "REGION", "TOTAL" FROM )") + kPaidTotalsInner +
                                               R"( "t1" ORDER BY "TOTAL" DESC FETCH NEXT 10 ROWS ONLY)");
  // A sort on the column's name resolves to its alias.
  rules[0].sort = {{"AMOUNT", "", 2}};
  EXPECT_THAT(AggregateSql("postgres", rules), ::testing::HasSubstr(R"( ORDER BY "TOTAL" DESC LIMIT 10)"));
}

TEST(BuildAggregateCount, CountsGroupedRowsBeforePaging) {
  std::vector<Rule> rules{PaidTotalsByRegion()};
  rules[0].offset = 20;
  EXPECT_EQ(CountSql("postgres", rules), std::string("SELECT COUNT(*) FROM ") + kPaidTotalsInner + R"( AS "t1")");
  EXPECT_EQ(CountSql("oracle", rules), std::string("SELECT COUNT(*) FROM ") + kPaidTotalsInner + R"( "t1")");
}

TEST(BuildAggregate, EmptyRuleGroupFailsBothBuilds) {
  EXPECT_EQ(AggregateSql("postgres", {}), "error: querybuilder: the rule group is empty");
  EXPECT_EQ(CountSql("oracle", {}), "error: querybuilder: the rule group is empty");
}

struct BuildCase {
  std::string title;
  std::vector<Rule> rules;
  std::string postgres;
  std::string oracle;
  friend void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.title; }
};

class Assembly : public ::testing::TestWithParam<BuildCase> {};

TEST_P(Assembly, RendersInPostgresAndOracle) {
  EXPECT_EQ(AggregateSql("postgres", GetParam().rules), GetParam().postgres);
  EXPECT_EQ(AggregateSql("oracle", GetParam().rules), GetParam().oracle);
}

INSTANTIATE_TEST_SUITE_P(
    Columns, Assembly,
    ::testing::Values(
        BuildCase{"bare_table",
                  {Rule{.table_name = {"T"}}},
                  R"(SELECT * FROM (SELECT * FROM "T") AS "t1")",
                  R"(SELECT * FROM (SELECT * FROM "T") "t1")"},
        BuildCase{"select_lists_of_all_rules_make_the_final_list",
                  {Rule{.table_name = {"T"}, .column = {{"a", "x", ""}}, .select = {"x", "y"}},
                   Rule{.table_name = {"U"}, .column = {{"b", "", ""}}, .select = {"U.b"}}},
                  R"(SELECT "x", "y", "U"."b" FROM (SELECT "T"."a" AS "x", "U"."b" FROM "T") AS "t1")",
                  R"(SELECT "x", "y", "U"."b" FROM (SELECT "T"."a" AS "x", "U"."b" FROM "T") "t1")"},
        BuildCase{
            "function_names_pass_through_exactly",
            {Rule{.table_name = kOrders,
                  .column = {{"A", "", "sum"}, {"B", "", "group"}, {"C", "N", "COUNT_DISTINCT"}, {"D", "", "MAX"}}}},
            R"(SELECT "A", "B", "N", "D" FROM (SELECT sum("SALES"."ORDERS"."A"), group("SALES"."ORDERS"."B"), )"
            R"(COUNT(DISTINCT "SALES"."ORDERS"."C") AS "N", MAX("SALES"."ORDERS"."D") FROM "SALES"."ORDERS") AS "t1")",
            R"(SELECT "A", "B", "N", "D" FROM (SELECT sum("SALES"."ORDERS"."A"), group("SALES"."ORDERS"."B"), )"
            R"(COUNT(DISTINCT "SALES"."ORDERS"."C") AS "N", MAX("SALES"."ORDERS"."D") FROM "SALES"."ORDERS") "t1")"},
        BuildCase{"median_is_native_in_oracle",
                  {Rule{.table_name = kOrders,
                        .group = {"REGION"},
                        .column = {{"REGION", "", "GROUP"}, {"AMOUNT", "MED", "MEDIAN"}}}},
                  R"(SELECT "REGION", "MED" FROM (SELECT "SALES"."ORDERS"."REGION", )"
                  R"(PERCENTILE_CONT(0.5) WITHIN GROUP(ORDER BY "AMOUNT") AS "MED" )"
                  R"(FROM "SALES"."ORDERS" GROUP BY "SALES"."ORDERS"."REGION") AS "t1")",
                  R"(SELECT "REGION", "MED" FROM (SELECT "SALES"."ORDERS"."REGION", MEDIAN("AMOUNT") AS "MED" )"
                  R"(FROM "SALES"."ORDERS" GROUP BY "SALES"."ORDERS"."REGION") "t1")"},
        // Oracle has no FIRST or LAST aggregate: the first and last value that is not null, in reading order.
        BuildCase{"first_and_last_keep_the_first_and_last_row_read_in_oracle",
                  {Rule{.table_name = kOrders,
                        .group = {"REGION"},
                        .column = {{"REGION", "", "GROUP"}, {"AMOUNT", "F", "FIRST"}, {"AMOUNT", "L", "LAST"}}}},
                  R"(SELECT "REGION", "F", "L" FROM (SELECT "SALES"."ORDERS"."REGION", )"
                  R"(FIRST("SALES"."ORDERS"."AMOUNT") AS "F", LAST("SALES"."ORDERS"."AMOUNT") AS "L" )"
                  R"(FROM "SALES"."ORDERS" GROUP BY "SALES"."ORDERS"."REGION") AS "t1")",
                  R"(SELECT "REGION", "F", "L" FROM (SELECT "SALES"."ORDERS"."REGION", )"
                  R"(MIN("SALES"."ORDERS"."AMOUNT") KEEP (DENSE_RANK FIRST ORDER BY )"
                  R"(CASE WHEN "SALES"."ORDERS"."AMOUNT" IS NOT NULL THEN ROWNUM END) AS "F", )"
                  R"(MIN("SALES"."ORDERS"."AMOUNT") KEEP (DENSE_RANK LAST ORDER BY )"
                  R"(CASE WHEN "SALES"."ORDERS"."AMOUNT" IS NOT NULL THEN ROWNUM END NULLS FIRST) AS "L" )"
                  R"(FROM "SALES"."ORDERS" GROUP BY "SALES"."ORDERS"."REGION") "t1")"},
        // The final list parses the names again, so a dotted name there becomes table and column.
        BuildCase{
            "dotted_column_names_stay_whole",
            {Rule{.table_name = kOrders, .group = {"addr.city"}, .column = {{"addr.city", "", ""}}},
             Rule{.table_name = {"DB", "SALES", "ITEMS"}, .column = {{"a.b", "", ""}, {"X", "", ""}}}},
            R"(SELECT "addr"."city", "a"."b", "X" FROM (SELECT "SALES"."ORDERS"."addr.city", "DB"."SALES"."a.b", )"
            R"("DB.SALES.ITEMS.X" FROM "SALES"."ORDERS" GROUP BY "SALES"."ORDERS"."addr.city") AS "t1")",
            R"(SELECT "addr"."city", "a"."b", "X" FROM (SELECT "SALES"."ORDERS"."addr.city", "DB"."SALES"."a.b", )"
            R"("DB.SALES.ITEMS.X" FROM "SALES"."ORDERS" GROUP BY "SALES"."ORDERS"."addr.city") "t1")"},
        BuildCase{"alias_names_select_paths_but_never_group_paths",
                  {Rule{.table_name = kOrders, .alias = "o", .group = {"R"}, .column = {{"R", "", ""}}}},
                  R"(SELECT "R" FROM (SELECT "o"."R" FROM "SALES"."ORDERS" GROUP BY "SALES"."ORDERS"."R") AS "t1")",
                  R"(SELECT "R" FROM (SELECT "o"."R" FROM "SALES"."ORDERS" GROUP BY "SALES"."ORDERS"."R") "t1")"}),
    [](const auto& info) { return info.param.title; });

INSTANTIATE_TEST_SUITE_P(
    JoinsAndFilters, Assembly,
    ::testing::Values(
        BuildCase{"inner_join",
                  {Rule{.table_name = kOrders}, JoinedCustomers("INNER")},
                  R"(SELECT * FROM (SELECT * FROM "SALES"."ORDERS" INNER JOIN "SALES"."CUSTOMERS" )"
                  R"(ON ("SALES"."CUSTOMERS"."ID" = "SALES"."ORDERS"."CUSTOMER_ID")) AS "t1")",
                  R"(SELECT * FROM (SELECT * FROM "SALES"."ORDERS" INNER JOIN "SALES"."CUSTOMERS" )"
                  R"(ON ("SALES"."CUSTOMERS"."ID" = "SALES"."ORDERS"."CUSTOMER_ID")) "t1")"},
        BuildCase{"aliased_join_keeps_table_paths_in_the_condition",
                  {Rule{.table_name = kOrders},
                   [] {
                     Rule r = JoinedCustomers("FULL OUTER");
                     r.alias = "c";
                     return r;
                   }()},
                  R"(SELECT * FROM (SELECT * FROM "SALES"."ORDERS" FULL OUTER JOIN "SALES"."CUSTOMERS" AS "c" )"
                  R"(ON ("SALES"."CUSTOMERS"."ID" = "SALES"."ORDERS"."CUSTOMER_ID")) AS "t1")",
                  R"(SELECT * FROM (SELECT * FROM "SALES"."ORDERS" FULL OUTER JOIN "SALES"."CUSTOMERS" "c" )"
                  R"(ON ("SALES"."CUSTOMERS"."ID" = "SALES"."ORDERS"."CUSTOMER_ID")) "t1")"},
        BuildCase{"missing_join_field_adds_columns_and_groups_but_no_join",
                  {Rule{.table_name = kOrders},
                   [] {
                     Rule r = JoinedCustomers("INNER");
                     r.foreign_key.reset();
                     r.column = {{"NAME", "", ""}};
                     r.group = {"NAME"};
                     return r;
                   }()},
                  R"(SELECT "NAME" FROM (SELECT "SALES"."CUSTOMERS"."NAME" FROM "SALES"."ORDERS" )"
                  R"(GROUP BY "SALES"."CUSTOMERS"."NAME") AS "t1")",
                  R"(SELECT "NAME" FROM (SELECT "SALES"."CUSTOMERS"."NAME" FROM "SALES"."ORDERS" )"
                  R"(GROUP BY "SALES"."CUSTOMERS"."NAME") "t1")"},
        BuildCase{
            "filters_of_two_rules_are_anded",
            {Rule{.table_name = {"T"}, .filter = {Eq("a", 1)}}, Rule{.table_name = {"U"}, .filter = {Eq("b", true)}},
             Rule{.table_name = {"V"}, .filter = {Eq("c", 1)}}},
            R"(SELECT * FROM (SELECT * FROM "T" WHERE (("a" = 1) AND ("b" IS TRUE) AND ("c" = 1))) AS "t1")",
            R"(SELECT * FROM (SELECT * FROM "T" WHERE (("a" = 1) AND ("b" = 1) AND ("c" = 1))) "t1")"}),
    [](const auto& info) { return info.param.title; });

INSTANTIATE_TEST_SUITE_P(
    SortAndPaging, Assembly,
    ::testing::Values(
        BuildCase{
            "last_limit_wins_and_directions",
            {Rule{.table_name = {"T"}, .sort = {{"a", "", 1}, {"b", "", 0}}, .limit = 5},
             Rule{.table_name = {"U"}, .sort = {{"c", "", 2}}, .limit = 20}},
            R"(SELECT * FROM (SELECT * FROM "T") AS "t1" ORDER BY "a" ASC, "b" DESC, "c" DESC LIMIT 20)",
            R"(SELECT * FROM (SELECT * FROM "T") "t1" ORDER BY "a" ASC, "b" DESC, "c" DESC FETCH NEXT 20 ROWS ONLY)"},
        BuildCase{"limit_and_offset",
                  {Rule{.table_name = {"T"}, .limit = 10, .offset = 30}},
                  R"(SELECT * FROM (SELECT * FROM "T") AS "t1" LIMIT 10 OFFSET 30)",
                  R"(SELECT * FROM (SELECT * FROM "T") "t1" OFFSET 30 ROWS FETCH NEXT 10 ROWS ONLY)"},
        BuildCase{
            "zero_limit_and_offset_write_nothing",
            {Rule{.table_name = {"T"}, .limit = 7, .offset = 3}, Rule{.table_name = {"U"}, .limit = 0, .offset = 0}},
            R"(SELECT * FROM (SELECT * FROM "T") AS "t1")",
            R"(SELECT * FROM (SELECT * FROM "T") "t1")"},
        BuildCase{"offset_without_limit",
                  {Rule{.table_name = {"T"}, .offset = 5}},
                  R"(SELECT * FROM (SELECT * FROM "T") AS "t1" OFFSET 5)",
                  R"(SELECT * FROM (SELECT * FROM "T") "t1" OFFSET 5 ROWS)"},
        BuildCase{"negative_limit_is_written",
                  {Rule{.table_name = {"T"}, .limit = -1}},
                  R"(SELECT * FROM (SELECT * FROM "T") AS "t1" LIMIT -1)",
                  R"(SELECT * FROM (SELECT * FROM "T") "t1" FETCH NEXT -1 ROWS ONLY)"},
        BuildCase{"sort_finds_the_first_column_of_a_name",
                  {Rule{.table_name = {"T"},
                        .column = {{"REGION", "", "GROUP"}, {"REGION", "N", "COUNT"}},
                        .sort = {{"REGION", "", 1}}}},
                  R"(SELECT "REGION", "N" FROM (SELECT "T"."REGION", COUNT("T"."REGION") AS "N" FROM "T") AS "t1" )"
                  R"(ORDER BY "REGION" ASC)",
                  R"(SELECT "REGION", "N" FROM (SELECT "T"."REGION", COUNT("T"."REGION") AS "N" FROM "T") "t1" )"
                  R"(ORDER BY "REGION" ASC)"},
        BuildCase{"sort_agg_fn_picks_a_later_column",
                  {Rule{.table_name = {"T"},
                        .column = {{"REGION", "", "GROUP"}, {"REGION", "N", "COUNT"}, {"REGION", "M", "COUNT"}},
                        .sort = {{"REGION", "COUNT", 1}}}},
                  R"(SELECT "REGION", "N", "M" FROM (SELECT "T"."REGION", COUNT("T"."REGION") AS "N", )"
                  R"(COUNT("T"."REGION") AS "M" FROM "T") AS "t1" ORDER BY "M" ASC)",
                  R"(SELECT "REGION", "N", "M" FROM (SELECT "T"."REGION", COUNT("T"."REGION") AS "N", )"
                  R"(COUNT("T"."REGION") AS "M" FROM "T") "t1" ORDER BY "M" ASC)"}),
    [](const auto& info) { return info.param.title; });

TEST(BuildAggregate, JoinTypesMapToTheirJoins) {
  const std::pair<std::string, std::string> kinds[] = {
      {"INNER", "INNER JOIN"},
      {"LEFT", "LEFT JOIN"},
      {"RIGHT", "RIGHT JOIN"},
      {"FULL", "FULL JOIN"},
      {"LEFT OUTER", "LEFT OUTER JOIN"},
      {"RIGHT OUTER", "RIGHT OUTER JOIN"},
      {"FULL OUTER", "FULL OUTER JOIN"},
      {"inner", "LEFT JOIN"},
      {"CROSS", "LEFT JOIN"},
      {"", "LEFT JOIN"},
  };
  for (const auto& [join_type, sql] : kinds) {
    EXPECT_THAT(AggregateSql("postgres", {Rule{.table_name = kOrders}, JoinedCustomers(join_type)}),
                ::testing::HasSubstr(R"("SALES"."ORDERS" )" + sql + R"( "SALES"."CUSTOMERS" ON)"))
        << join_type;
  }
}

TEST(BuildAggregate, UnknownDialectNamesWriteLikePostgres) {
  std::vector<Rule> rules{PaidTotalsByRegion()};
  rules[0].column.push_back({"AMOUNT", "MED", "MEDIAN"});
  EXPECT_EQ(AggregateSql("no-such-dialect", rules), AggregateSql("postgres", rules));
  EXPECT_EQ(AggregateSql("default", rules), AggregateSql("postgres", rules));
}

TEST(BuildAggregate, OptionsApplyInOrderAfterTheDialectDefaults) {
  std::vector<Rule> rules{
      Rule{.table_name = {"T"}, .filter = {RuleFilter{.name = "n", .action = "LIKE", .value = json::Any("a")}}}};
  EXPECT_THAT(AggregateSql("oracle", rules, {TextType("NVARCHAR2(100)")}),
              ::testing::HasSubstr(R"((CAST("n" AS NVARCHAR2(100)) LIKE '%a%'))"));
}

}  // namespace
}  // namespace querybuilder
