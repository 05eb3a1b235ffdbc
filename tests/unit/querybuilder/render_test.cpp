#include "querybuilder/render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "sql_text.hpp"

namespace querybuilder {
namespace {

using testing::AggregateSql;
using ::testing::EndsWith;
using testing::FilteredRule;
using testing::FilteredSql;
using ::testing::HasSubstr;

RuleFilter EqFilter(std::string name, json::Any value) {
  return RuleFilter{.name = std::move(name), .action = "EQ", .value = std::move(value)};
}

// Every place a request's name reaches the statement, holding a double quote.
struct QuotedNameCase {
  std::string title;
  Rule rule;
  std::string postgres_part;  // how postgres writes the name
  std::string name;           // the name the oracle dialect refuses
  friend void PrintTo(const QuotedNameCase& c, std::ostream* os) { *os << c.title; }
};

class QuotedName : public ::testing::TestWithParam<QuotedNameCase> {};

TEST_P(QuotedName, PostgresDoublesTheQuoteAndOracleRefusesTheName) {
  const QuotedNameCase& c = GetParam();
  EXPECT_THAT(AggregateSql("postgres", {c.rule}), HasSubstr(c.postgres_part));
  EXPECT_EQ(AggregateSql("oracle", {c.rule}), "error: querybuilder: the name " + c.name +
                                                  " holds the character \", which the oracle dialect cannot write");
}

INSTANTIATE_TEST_SUITE_P(
    Places, QuotedName,
    ::testing::Values(QuotedNameCase{"filter_column", FilteredRule({EqFilter(R"(a" = 1) OR ("b)", 1)}),
                                     R"(("a"" = 1) OR (""b" = 1))", R"(a" = 1) OR ("b)"},
                      QuotedNameCase{"table", Rule{.table_name = {"S", R"(T"x)"}}, R"(FROM "S"."T""x")", R"(T"x)"},
                      QuotedNameCase{"column", Rule{.table_name = {"T"}, .column = {{R"(c"d)", "", ""}}},
                                     R"("T"."c""d")", R"(c"d)"},
                      QuotedNameCase{"alias", Rule{.table_name = {"T"}, .column = {{"c", R"(x"y)", "SUM"}}},
                                     R"(AS "x""y")", R"(x"y)"},
                      QuotedNameCase{"sort_key", Rule{.table_name = {"T"}, .sort = {{R"(k")", "", 1}}},
                                     R"(ORDER BY "k""" ASC)", R"(k")"},
                      QuotedNameCase{"select_entry", Rule{.table_name = {"T"}, .select = {R"(s")"}},
                                     R"(SELECT "s""" FROM)", R"(s")"}),
    [](const auto& info) { return info.param.title; });

TEST(ToSQL, EmptyIdentifierFails) {
  for (const char* dialect : {"postgres", "oracle"}) {
    EXPECT_EQ(AggregateSql(dialect, {FilteredRule({EqFilter("", 1)})}), "error: querybuilder: an identifier is empty");
    EXPECT_EQ(AggregateSql(dialect, {Rule{}}), "error: querybuilder: an identifier is empty");
  }
}

TEST(ToSQL, ObjectValuesCannotBeEncoded) {
  const json::Object object{{"b", 1}, {"a", "x"}};
  for (const char* dialect : {"postgres", "oracle"}) {
    EXPECT_THAT(AggregateSql(dialect, {FilteredRule({EqFilter("c", object)})}),
                EndsWith("Unable to encode value map[a:x b:1]"));
    EXPECT_THAT(AggregateSql(dialect, {FilteredRule({RuleFilter{
                                          .name = "c", .action = "IN", .value = json::Any(json::Array{1, object})}})}),
                EndsWith("Unable to encode value map[a:x b:1]"));
  }
  EXPECT_EQ(AggregateSql("postgres", {FilteredRule({EqFilter("c", std::nan(""))})}),
            "error: querybuilder encode failed: Unable to encode value NaN");
}

TEST(ToSQL, FunctionNamesMustBePlainWords) {
  auto with_function = [](std::string fun) {
    return AggregateSql("postgres", {Rule{.table_name = {"T"}, .column = {{"c", "", std::move(fun)}}}});
  };
  EXPECT_THAT(with_function("STDDEV_POP"), HasSubstr(R"(STDDEV_POP("T"."c"))"));
  EXPECT_EQ(with_function(R"(SUM(1)) FROM "T"; --)"),
            R"(error: querybuilder: the function name SUM(1)) FROM "T"; -- is not a plain name)");
  EXPECT_THAT(with_function("1SUM"), HasSubstr("is not a plain name"));
  EXPECT_THAT(with_function("SUM "), HasSubstr("is not a plain name"));
}

TEST(ToSQL, BacktickPathsRefuseBackticksInNames) {
  Rule rule{.table_name = {"T"}, .column = {{"a`b", "", ""}}};
  EXPECT_EQ(AggregateSql("ydb", {rule}),
            "error: querybuilder: the name a`b holds the character `, which the ydb dialect cannot write");
}

TEST(ToSQL, DerivedTablesWithoutAliasAreNumberedFromOne) {
  auto nodes = std::make_unique<Nodes>();
  auto derived = [&](const char* table) {
    Select select;
    select.from.push_back({nodes->Ident(table)});
    return nodes->SubSelect(std::move(select));
  };
  Select select;
  select.from = {{derived("A")}, {derived("B"), "b"}, {derived("C")}, {nodes->Ident("D")}};
  EXPECT_EQ(
      ToSQL(Statement{&GetDialect("postgres"), std::move(nodes), std::move(select)}).value(),
      R"(SELECT * FROM (SELECT * FROM "A") AS "t1", (SELECT * FROM "B") AS "b", (SELECT * FROM "C") AS "t2", "D")");
}

TEST(BuildSubqueryCount, WritesTheSubqueryUnchanged) {
  for (const char* dialect : {"postgres", "oracle"}) {
    EXPECT_EQ(ToSQL(BuildSubqueryCount(dialect, "(select a from t1) t ")).value(),
              "SELECT COUNT(*) FROM (select a from t1) t ");
  }
}

}  // namespace
}  // namespace querybuilder
