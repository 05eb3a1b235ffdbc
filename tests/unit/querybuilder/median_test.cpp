#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sql_text.hpp"

namespace querybuilder {
namespace {

using testing::AggregateSql;
using ::testing::HasSubstr;

Rule MedianByRegion(std::vector<RuleColumn> extra = {}) {
  Rule rule{.table_name = {"SALES", "ORDERS"},
            .group = {"REGION"},
            .column = {{"REGION", "", "GROUP"}, {"AMOUNT", "MED", "MEDIAN"}}};
  rule.column.insert(rule.column.end(), extra.begin(), extra.end());
  return rule;
}

std::string Expected(const std::string& dialect, const std::string& median) {
  return R"(SELECT "REGION", "MED" FROM (SELECT "SALES"."ORDERS"."REGION", )" + median +
         R"( AS "MED" FROM "SALES"."ORDERS" GROUP BY "SALES"."ORDERS"."REGION"))" +
         (dialect == "oracle" ? R"( "t1")" : R"( AS "t1")");
}

constexpr char kRanked[] =
    "(SELECT AVG(\"value\") AS \"median\" FROM (SELECT \"AMOUNT\" AS value,\n"
    "\t\t\tROW_NUMBER() OVER (ORDER BY \"AMOUNT\") AS row_num,\n"
    "\t\t\tCOUNT(*) OVER () AS total_count FROM \"SALES\".\"ORDERS\" AS \"median_table\" "
    "WHERE (\"median_table\".\"REGION\" = \"SALES\".\"ORDERS\".\"REGION\")) AS \"ranked\" "
    "WHERE (\"row_num\" IN (FLOOR((total_count + 1) / 2), CEIL((total_count + 1) / 2))))";

constexpr char kTopHalf[] =
    R"((SELECT MAX("median_value") FROM (SELECT TOP 50 PERCENT "AMOUNT" AS "median_value" FROM "SALES"."ORDERS" )"
    R"(AS "median_table" WHERE ("median_table"."REGION" = "SALES"."ORDERS"."REGION") ORDER BY "median_value" ASC) )"
    R"(AS "bottom_half"))";

TEST(MedianFunc, FormByDialect) {
  const std::pair<std::string, std::string> forms[] = {
      {"postgres", R"(PERCENTILE_CONT(0.5) WITHIN GROUP(ORDER BY "AMOUNT"))"},
      {"default", R"(PERCENTILE_CONT(0.5) WITHIN GROUP(ORDER BY "AMOUNT"))"},
      {"unknown", R"(PERCENTILE_CONT(0.5) WITHIN GROUP(ORDER BY "AMOUNT"))"},
      {"oracle", R"(MEDIAN("AMOUNT"))"},
      {"vertica", R"(APPROXIMATE_MEDIAN("AMOUNT"))"},
      {"clickhouse", R"(median("AMOUNT"))"},
      {"mysql", kRanked},
      {"sqlite3", kRanked},
      {"sqlserver", kTopHalf},
  };
  for (const auto& [dialect, median] : forms) {
    EXPECT_EQ(AggregateSql(dialect, {MedianByRegion()}), Expected(dialect, median)) << dialect;
  }
}

TEST(MedianFunc, YdbWritesBacktickColumnPaths) {
  EXPECT_EQ(AggregateSql("ydb", {MedianByRegion()}),
            R"(SELECT "REGION", "MED" FROM (SELECT `SALES.ORDERS`.`REGION`, MEDIAN("AMOUNT") AS "MED" )"
            R"(FROM "SALES"."ORDERS" GROUP BY `SALES.ORDERS`.`REGION`) AS "t1")");
}

TEST(MedianFunc, CorrelationTakesEveryOtherColumnOccurrence) {
  const std::string twice = R"(AS "median_table" WHERE (("median_table"."REGION" = "SALES"."ORDERS"."REGION") AND )"
                            R"(("median_table"."REGION" = "SALES"."ORDERS"."REGION"))) AS "ranked")";
  EXPECT_THAT(AggregateSql("mysql", {MedianByRegion({{"REGION", "N", "COUNT"}})}), HasSubstr(twice));

  Rule alone{.table_name = {"SALES", "ORDERS"}, .column = {{"AMOUNT", "", "MEDIAN"}, {"AMOUNT", "S", "SUM"}}};
  EXPECT_THAT(AggregateSql("mysql", {alone}), HasSubstr(R"(FROM "SALES"."ORDERS" AS "median_table") AS "ranked")"));
  EXPECT_THAT(AggregateSql("sqlserver", {alone}),
              HasSubstr(R"(FROM "SALES"."ORDERS" AS "median_table" ORDER BY "median_value" ASC) AS "bottom_half")"));
}

TEST(MedianFunc, LowerCaseMedianIsAPlainFunction) {
  Rule rule{.table_name = {"SALES", "ORDERS"}, .column = {{"AMOUNT", "", "median"}}};
  EXPECT_EQ(AggregateSql("postgres", {rule}),
            R"(SELECT "AMOUNT" FROM (SELECT median("SALES"."ORDERS"."AMOUNT") FROM "SALES"."ORDERS") AS "t1")");
}

}  // namespace
}  // namespace querybuilder
