#include <gtest/gtest.h>

#include <optional>

#include "querybuilder/rules.hpp"
#include "querybuilder/values.hpp"
#include "sql_text.hpp"

namespace querybuilder {
namespace {

using testing::AggregateSql;
using testing::FilteredRule;
using testing::FilteredSql;
using Strings = std::vector<std::string>;

RuleFilter F(std::string name, std::string action, FilterValue value, std::string logical = "") {
  return RuleFilter{
      .name = std::move(name), .action = std::move(action), .value = std::move(value), .logical = std::move(logical)};
}

RuleFilter Subtree(std::vector<RuleFilter> children, std::string logical = "") {
  return RuleFilter{.logical = std::move(logical), .child = std::move(children)};
}

struct FilterCase {
  std::string title;
  std::vector<RuleFilter> filters;
  std::string postgres;               // the WHERE condition; "" for none
  std::optional<std::string> oracle;  // when it differs from postgres
  friend void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.title; }
};

class FilterTree : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTree, RendersConditionInPostgresAndOracle) {
  const FilterCase& c = GetParam();
  std::vector<Rule> rules{FilteredRule(c.filters)};
  EXPECT_EQ(AggregateSql("postgres", rules), FilteredSql("postgres", c.postgres));
  EXPECT_EQ(AggregateSql("oracle", rules), FilteredSql("oracle", c.oracle.value_or(c.postgres)));
}

const json::Any kNull = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Combining, FilterTree,
    ::testing::Values(
        FilterCase{"or_then_and",
                   {F("region", "EQ", "North", "or"), F("region", "EQ", "South", "and"), F("amount", "GT", 100)},
                   R"((("region" = 'North') OR (("region" = 'South') AND ("amount" > 100))))"},
        FilterCase{"and_then_or",
                   {F("a", "EQ", 1, "and"), F("b", "EQ", 2, "or"), F("c", "EQ", 3, "or")},
                   R"(((("a" = 1) AND ("b" = 2)) OR ("c" = 3)))"},
        FilterCase{"or_in_any_case",
                   {F("a", "EQ", 1, "OR"), F("b", "EQ", 2, "Or"), F("c", "EQ", 3)},
                   R"((("a" = 1) OR ("b" = 2) OR ("c" = 3)))"},
        FilterCase{"children_win_over_action",
                   {F("a", "EQ", 1, "and"), RuleFilter{.name = "x",
                                                       .action = "EQ",
                                                       .value = json::Any(9),
                                                       .child = {F("b", "EQ", 2, "or"), F("c", "EQ", 3)}}},
                   R"((("a" = 1) AND (("b" = 2) OR ("c" = 3))))"},
        FilterCase{"filter_without_condition_still_passes_its_logical",
                   {F("a", "EQ", 1, "or"), RuleFilter{.name = "s", .logical = "and"}, F("b", "EQ", 2)},
                   R"((("a" = 1) AND ("b" = 2)))"},
        FilterCase{"empty_subtree_opens_a_branch",
                   {F("a", "EQ", 1, "or"), Subtree({F("x", "eq", 1), F("y", "BETWEEN", 2)}, "and"), F("b", "EQ", 2)},
                   R"((("a" = 1) OR ("b" = 2)))"},
        FilterCase{"single_child_chain_collapses", {Subtree({Subtree({F("a", "EQ", 1)})})}, R"(("a" = 1))"},
        FilterCase{"nothing_at_all_writes_no_where", {F("a", "eq", 1), F("b", "", 2)}, ""},
        FilterCase{"qualified_and_overlong_names",
                   {F("t.c", "EQ", 1), F("a.b.c", "EQ", 2)},
                   R"((("t"."c" = 1) AND (".a.b.c" = 2)))"},
        FilterCase{"filter_table_name_prefixes_the_column",
                   {RuleFilter{.name = "c", .table_name = "S", .action = "EQ", .value = json::Any(1)}},
                   R"(("S"."c" = 1))"}),
    [](const auto& info) { return info.param.title; });

INSTANTIATE_TEST_SUITE_P(
    Comparisons, FilterTree,
    ::testing::Values(
        FilterCase{"eq_null", {F("c", "EQ", kNull)}, R"(("c" IS NULL))"},
        FilterCase{"eq_true", {F("c", "EQ", true)}, R"(("c" IS TRUE))", R"(("c" = 1))"},
        FilterCase{"eq_false", {F("c", "EQ", false)}, R"(("c" IS FALSE))", R"(("c" = 0))"},
        FilterCase{"eq_list", {F("c", "EQ", json::Array{1, 2})}, R"(("c" IN (1, 2)))"},
        FilterCase{"eq_string_quote_doubled", {F("c", "EQ", "O'Brien")}, R"(("c" = 'O''Brien'))"},
        FilterCase{"eq_date_casts_column",
                   {F("c", "EQ", "2024-01-31")},
                   R"((CAST("c" AS DATE) = '2024-01-31'))",
                   R"(((CAST("c" AS TIMESTAMP) >= DATE '2024-01-31') AND )"
                   R"((CAST("c" AS TIMESTAMP) <= TIMESTAMP '2024-01-31 23:59:59.999999')))"},
        FilterCase{"eq_impossible_date_does_not", {F("c", "EQ", "2024-02-30")}, R"(("c" = '2024-02-30'))"},
        FilterCase{"neq_value_or_null", {F("status", "NEQ", "x")}, R"((("status" != 'x') OR ("status" IS NULL)))"},
        FilterCase{"neq_null", {F("c", "NEQ", kNull)}, R"(("c" IS NOT NULL))"},
        FilterCase{"neq_true",
                   {F("c", "NEQ", true)},
                   R"((("c" IS NOT TRUE) OR ("c" IS NULL)))",
                   R"((("c" != 1) OR ("c" IS NULL)))"},
        FilterCase{"neq_false",
                   {F("c", "NEQ", false)},
                   R"((("c" IS NOT FALSE) OR ("c" IS NULL)))",
                   R"((("c" != 0) OR ("c" IS NULL)))"},
        FilterCase{"neq_list", {F("c", "NEQ", json::Array{1})}, R"((("c" NOT IN (1)) OR ("c" IS NULL)))"},
        FilterCase{"order_operators",
                   {F("a", "GT", 1.5), F("b", "GTE", 0.0001), F("c", "LT", 1e21), F("d", "LTE", -3)},
                   R"((("a" > 1.5) AND ("b" >= 0.0001) AND ("c" < 1000000000000000000000) AND ("d" <= -3)))"},
        FilterCase{"gt_boolean_literal", {F("c", "GT", false)}, R"(("c" > FALSE))", R"(("c" > 0))"},
        FilterCase{"unknown_or_lower_case_operator", {F("c", "eq", 1), F("c", "BETWEEN", 1)}, ""}),
    [](const auto& info) { return info.param.title; });

INSTANTIATE_TEST_SUITE_P(
    InLists, FilterTree,
    ::testing::Values(
        FilterCase{
            "in_value_and_null", {F("c", "IN", json::Array{"a", nullptr})}, R"((("c" IN ('a')) OR ("c" IS NULL)))"},
        FilterCase{"nin_value_and_null", {F("c", "NIN", json::Array{"a", nullptr})}, R"(("c" NOT IN ('a')))"},
        FilterCase{"in_only_null", {F("c", "IN", json::Array{nullptr})}, R"(("c" IS NULL))"},
        FilterCase{"nin_only_null", {F("c", "NIN", json::Array{nullptr})}, R"(("c" IS NOT NULL))"},
        FilterCase{"in_null_value", {F("c", "IN", kNull)}, R"(("c" IS NULL))"},
        FilterCase{"nin_null_value", {F("c", "NIN", kNull)}, R"(("c" IS NOT NULL))"},
        FilterCase{"in_swaps_nulls_out",
                   {F("c", "IN", json::Array{1, nullptr, 2, 3})},
                   R"((("c" IN (1, 3, 2)) OR ("c" IS NULL)))"},
        // Oracle, like PostgreSQL, takes no empty list: IN () is false, NOT IN () true.
        FilterCase{"in_empty_list", {F("c", "IN", json::Array{})}, R"(("c" IN ()))", "(1 = 0)"},
        FilterCase{"nin_empty_list",
                   {F("c", "NIN", json::Array{})},
                   R"((("c" NOT IN ()) OR ("c" IS NULL)))",
                   R"(((1 = 1) OR ("c" IS NULL)))"},
        FilterCase{"in_invalid_element",
                   {F("c", "IN", json::Array{json::Array{}}), F("d", "NIN", json::Array{1, json::Array{}})},
                   ""},
        FilterCase{"in_scalar", {F("c", "IN", "a")}, R"(("c" IN ('a')))"},
        FilterCase{"nin_scalar", {F("c", "NIN", "a")}, R"((("c" NOT IN ('a')) OR ("c" IS NULL)))"},
        FilterCase{"nin_list", {F("c", "NIN", json::Array{1, 2})}, R"((("c" NOT IN (1, 2)) OR ("c" IS NULL)))"},
        FilterCase{
            "in_booleans", {F("c", "IN", json::Array{true, false})}, R"(("c" IN (TRUE, FALSE)))", R"(("c" IN (1, 0)))"},
        FilterCase{"in_date_casts_column",
                   {F("c", "IN", "2024-01-31")},
                   R"((CAST("c" AS DATE) IN ('2024-01-31')))",
                   R"(((CAST("c" AS TIMESTAMP) >= DATE '2024-01-31') AND )"
                   R"((CAST("c" AS TIMESTAMP) <= TIMESTAMP '2024-01-31 23:59:59.999999')))"},
        FilterCase{"in_nested_list", {F("c", "IN", json::Array{json::Array{1, 2}})}, R"(("c" IN ((1, 2))))"}),
    [](const auto& info) { return info.param.title; });

INSTANTIATE_TEST_SUITE_P(
    LikeFamily, FilterTree,
    ::testing::Values(
        FilterCase{"like",
                   {F("n", "LIKE", "ab")},
                   R"((CAST("n" AS TEXT) LIKE '%ab%'))",
                   R"(("n" LIKE '%ab%'))"},
        FilterCase{"nlike",
                   {F("n", "NLIKE", "ab")},
                   R"((CAST("n" AS TEXT) NOT LIKE '%ab%'))",
                   R"(("n" NOT LIKE '%ab%'))"},
        FilterCase{"like_i",
                   {F("n", "LIKE_I", "ab")},
                   R"((CAST("n" AS TEXT) ILIKE '%ab%'))",
                   R"((UPPER("n") LIKE UPPER('%ab%')))"},
        FilterCase{"nlike_i",
                   {F("n", "NLIKE_I", "ab")},
                   R"((CAST("n" AS TEXT) NOT ILIKE '%ab%'))",
                   R"((UPPER("n") NOT LIKE UPPER('%ab%')))"},
        FilterCase{"start_like",
                   {F("n", "START_LIKE", "50%")},
                   R"((CAST("n" AS TEXT) LIKE '50%%'))",
                   R"(("n" LIKE '50%%'))"},
        FilterCase{"nstart_like",
                   {F("n", "NSTART_LIKE", "ab")},
                   R"((CAST("n" AS TEXT) NOT LIKE 'ab%'))",
                   R"(("n" NOT LIKE 'ab%'))"},
        FilterCase{"start_like_i",
                   {F("n", "START_LIKE_I", "ab")},
                   R"((CAST("n" AS TEXT) ILIKE 'ab%'))",
                   R"((UPPER("n") LIKE UPPER('ab%')))"},
        FilterCase{"nstart_like_i",
                   {F("n", "NSTART_LIKE_I", "ab")},
                   R"((CAST("n" AS TEXT) NOT ILIKE 'ab%'))",
                   R"((UPPER("n") NOT LIKE UPPER('ab%')))"},
        FilterCase{"end_like",
                   {F("n", "END_LIKE", "ab")},
                   R"((CAST("n" AS TEXT) LIKE '%ab'))",
                   R"(("n" LIKE '%ab'))"},
        FilterCase{"nend_like",
                   {F("n", "NEND_LIKE", "ab")},
                   R"((CAST("n" AS TEXT) NOT LIKE '%ab'))",
                   R"(("n" NOT LIKE '%ab'))"},
        FilterCase{"end_like_i",
                   {F("n", "END_LIKE_I", "ab")},
                   R"((CAST("n" AS TEXT) ILIKE '%ab'))",
                   R"((UPPER("n") LIKE UPPER('%ab')))"},
        FilterCase{"nend_like_i",
                   {F("n", "NEND_LIKE_I", "ab")},
                   R"((CAST("n" AS TEXT) NOT ILIKE '%ab'))",
                   R"((UPPER("n") NOT LIKE UPPER('%ab')))"},
        FilterCase{"like_number_in_exponent_form",
                   {F("n", "LIKE", 1000000)},
                   R"((CAST("n" AS TEXT) LIKE '%1e+06%'))",
                   R"(("n" LIKE '%1e+06%'))"},
        FilterCase{"like_null_and_quote",
                   {F("n", "LIKE", kNull), F("m", "END_LIKE", "O'B")},
                   R"(((CAST("n" AS TEXT) LIKE '%<nil>%') AND (CAST("m" AS TEXT) LIKE '%O''B')))",
                   R"((("n" LIKE '%<nil>%') AND ("m" LIKE '%O''B')))"},
        // The date cast of a date value gives way to the text cast.
        FilterCase{"like_date_value",
                   {F("n", "LIKE", "2024-01-31")},
                   R"((CAST("n" AS TEXT) LIKE '%2024-01-31%'))",
                   R"(("n" LIKE '%2024-01-31%'))"}),
    [](const auto& info) { return info.param.title; });

INSTANTIATE_TEST_SUITE_P(
    Ranges, FilterTree,
    ::testing::Values(
        FilterCase{"range", {F("c", "RANGE", json::Array{1, 10})}, R"((("c" >= 1) AND ("c" <= 10)))"},
        FilterCase{"date_range",
                   {F("c", "DATE_RANGE", json::Array{"2024-01-01", "2024-02-01"})},
                   R"((("c" >= '2024-01-01') AND ("c" <= '2024-02-01')))",
                   R"(((CAST("c" AS TIMESTAMP) >= DATE '2024-01-01') AND )"
                   R"((CAST("c" AS TIMESTAMP) <= TIMESTAMP '2024-02-01 23:59:59.999999')))"},
        FilterCase{"nrange", {F("c", "NRANGE", json::Array{1, 10})}, R"((("c" < 1) OR ("c" > 10)))"},
        FilterCase{"ndate_range", {F("c", "NDATE_RANGE", json::Array{1, 10})}, R"((("c" < 1) OR ("c" > 10)))"},
        FilterCase{"range_needs_two_bounds",
                   {F("c", "RANGE", json::Array{1}), F("c", "NRANGE", json::Array{1, 2, 3}), F("c", "RANGE", "x")},
                   ""}),
    [](const auto& info) { return info.param.title; });

TEST(ProgrammaticValues, StringListsDatesAndOptions) {
  struct Case {
    RuleFilter filter;
    std::vector<Option> options;
    std::string where;
  };
  const Strings datetimes{"2024-05-01T10:20", "2024-05-02T10:20:30.123Z"};
  const Case cases[] = {
      {F("c", "IN", json::Any("2024-05-01T10:20")),
       {ParseDateExpr("to_timestamp(?)")},
       R"(("c" = to_timestamp('2024-05-01T10:20')))"},
      {F("c", "IN", datetimes),
       {ParseDateExpr("to_timestamp(?)")},
       R"(("c" IN (to_timestamp('2024-05-01T10:20'), to_timestamp('2024-05-02T10:20:30.123Z'))))"},
      {F("c", "IN", json::Any("2024-05-01T10:20")), {}, R"(("c" IN ('2024-05-01T10:20')))"},
      {F("c", "IN", datetimes), {}, R"(("c" IN ('2024-05-01T10:20', '2024-05-02T10:20:30.123Z')))"},
      {F("c", "NIN", Strings{"a", "b"}), {}, R"((("c" NOT IN ('a', 'b')) OR ("c" IS NULL)))"},
      {F("c", "IN", Strings{}), {}, ""},
      {F("c", "EQ", Strings{"2024-01-01", "2024-01-02"}), {}, R"((CAST("c" AS DATE) IN ('2024-01-01', '2024-01-02')))"},
      {F("c", "RANGE", Strings{"2024-01-01", "2024-02-01"}),
       {DateType("TIMESTAMP")},
       R"(((CAST("c" AS TIMESTAMP) >= '2024-01-01') AND (CAST("c" AS TIMESTAMP) <= '2024-02-01')))"},
      {F("c", "IN", Date{"2024-01-01"}), {}, R"(("c" IN ('2024-01-01')))"},
      {F("c", "EQ", Date{"2024-01-01"}), {}, R"(("c" = '2024-01-01'))"},
      {F("c", "IN", Date{""}), {}, ""},
      {F("c", "LIKE", Strings{"a", "b"}),
       {TextType("CHAR"), TextType("VARCHAR(10)")},
       R"((CAST("c" AS VARCHAR(10)) LIKE '%[a b]%'))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AggregateSql("postgres", {FilteredRule({c.filter})}, c.options), FilteredSql("postgres", c.where));
  }
}

// Oracle's DATE keeps a time of day: a date value stands for its whole day and
// a date-time value for its whole second, written as literals that no session
// format reads.
TEST(DateValues, NamePeriodsInOracle) {
  struct Case {
    RuleFilter filter;
    std::string oracle_where;
  };
  // The column as the conditions compare it, and the ends of 2024-01-31 and of 10:20:30 on 2024-05-01.
  const std::string c = R"(CAST("c" AS TIMESTAMP))";
  const std::string day = "DATE '2024-01-31'", day_end = "TIMESTAMP '2024-01-31 23:59:59.999999'";
  const std::string second = "TIMESTAMP '2024-05-01 10:20:30'", second_end = "TIMESTAMP '2024-05-01 10:20:30.999999'";
  const Case cases[] = {
      {F("c", "EQ", "2024-01-31"), "((" + c + " >= " + day + ") AND (" + c + " <= " + day_end + "))"},
      {F("c", "IN", "2024-01-31"), "((" + c + " >= " + day + ") AND (" + c + " <= " + day_end + "))"},
      {F("c", "NEQ", "2024-01-31"),
       "((" + c + " < " + day + ") OR (" + c + " > " + day_end + ") OR (" + c + " IS NULL))"},
      {F("c", "NIN", "2024-01-31"),
       "((" + c + " < " + day + ") OR (" + c + " > " + day_end + ") OR (" + c + " IS NULL))"},
      {F("c", "GT", "2024-01-31"), "(" + c + " > " + day_end + ")"},
      {F("c", "GTE", "2024-01-31"), "(" + c + " >= " + day + ")"},
      {F("c", "LT", "2024-01-31"), "(" + c + " < " + day + ")"},
      {F("c", "LTE", "2024-01-31"), "(" + c + " <= " + day_end + ")"},
      {F("c", "DATE_RANGE", json::Array{"2024-01-01", "2024-01-31"}),
       "((" + c + " >= DATE '2024-01-01') AND (" + c + " <= " + day_end + "))"},
      {F("c", "NRANGE", json::Array{"2024-01-01", "2024-01-31"}),
       "((" + c + " < DATE '2024-01-01') OR (" + c + " > " + day_end + "))"},
      // Date-times to the second: the milliseconds and the Z are not compared; a one-digit hour is padded.
      {F("c", "EQ", "2024-05-01T10:20:30.123Z"),
       "((" + c + " >= " + second + ") AND (" + c + " <= " + second_end + "))"},
      {F("c", "GT", "2024-05-01T10:20:30.999Z"), "(" + c + " > " + second_end + ")"},
      {F("c", "LT", "2024-05-01T9:05"), "(" + c + " < TIMESTAMP '2024-05-01 09:05:00')"},
      {F("c", "RANGE", json::Array{"2024-05-01T10:20", "2024-05-01"}),
       "((" + c + " >= TIMESTAMP '2024-05-01 10:20:00') AND (" + c + " <= TIMESTAMP '2024-05-01 23:59:59.999999'))"},
      // The last day a DATE holds has an end too.
      {F("c", "LTE", "9999-12-31"), "(" + c + " <= TIMESTAMP '9999-12-31 23:59:59.999999')"},
      // Lists of strings, which only programmatic callers make, keep their DATE literals.
      {F("c", "EQ", Strings{"2024-01-01", "2024-01-02"}), "(" + c + " IN (DATE '2024-01-01', DATE '2024-01-02'))"},
      // Not periods: a text that is no calendar day, a LIKE pattern, a JSON list, a range with a number.
      {F("c", "EQ", "2024-02-30"), R"(("c" = '2024-02-30'))"},
      {F("c", "LIKE", "2024-01-31"), R"(("c" LIKE '%2024-01-31%'))"},
      {F("c", "IN", json::Array{"2024-01-31"}), R"(("c" IN ('2024-01-31')))"},
      {F("c", "RANGE", json::Array{"2024-01-31", 5}), R"((("c" >= '2024-01-31') AND ("c" <= 5)))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AggregateSql("oracle", {FilteredRule({c.filter})}), FilteredSql("oracle", c.oracle_where))
        << c.filter.action << " " << DefaultText(c.filter.value);
  }
  // The date type of the options casts the column instead.
  EXPECT_EQ(AggregateSql("oracle", {FilteredRule({F("c", "GTE", "2024-01-31")})}, {DateType("DATE")}),
            FilteredSql("oracle", R"((CAST("c" AS DATE) >= DATE '2024-01-31'))"));
}

// Oracle takes at most 1,000 values in a list (ORA-01795): longer lists are
// split into lists of 1,000, OR-ed for IN and AND-ed for NOT IN.
TEST(InLists, SplitAtAThousandValuesInOracle) {
  auto numbers = [](int from, int to) {
    json::Array values;
    for (int n = from; n <= to; ++n) values.emplace_back(n);
    return values;
  };
  auto listed = [](int from, int to) {
    std::string text = "(";
    for (int n = from; n <= to; ++n) text += (n > from ? ", " : "") + std::to_string(n);
    return text + ")";
  };
  EXPECT_EQ(AggregateSql("oracle", {FilteredRule({F("c", "IN", numbers(1, 1000))})}),
            FilteredSql("oracle", R"(("c" IN )" + listed(1, 1000) + ")"));
  EXPECT_EQ(AggregateSql("oracle", {FilteredRule({F("c", "IN", numbers(1, 2001))})}),
            FilteredSql("oracle", R"((("c" IN )" + listed(1, 1000) + R"() OR ("c" IN )" + listed(1001, 2000) +
                                      R"() OR ("c" IN (2001))))"));
  json::Array with_null = numbers(1, 1001);
  with_null.emplace_back(nullptr);
  EXPECT_EQ(AggregateSql("oracle", {FilteredRule({F("c", "NIN", with_null)})}),
            FilteredSql("oracle", R"((("c" NOT IN )" + listed(1, 1000) + R"() AND ("c" NOT IN (1001))))"));
  EXPECT_EQ(AggregateSql("postgres", {FilteredRule({F("c", "IN", numbers(1, 1001))})}),
            FilteredSql("postgres", R"(("c" IN )" + listed(1, 1001) + ")"))
      << "PostgreSQL takes lists of any length";
}

// A tree 1,000 levels deep: each level holds a comparison OR-ed with the next level.
TEST(DeepFilterTree, ThousandLevelsConvertBuildAndRender) {
  constexpr int kDepth = 1000;
  wire::RuleFilter tree{.name = "c", .action = "EQ", .value = kDepth - 1};
  for (int level = kDepth - 2; level >= 0; --level) {
    wire::RuleFilter parent;
    parent.child.push_back({.name = "c", .action = "EQ", .value = level, .logical = "or"});
    parent.child.push_back(std::move(tree));
    tree = std::move(parent);
  }
  std::vector<wire::Rule> wire_rules(1);
  wire_rules[0].table_name = {"T"};
  wire_rules[0].filter.push_back(std::move(tree));

  std::string where = R"(("c" = 999))";
  for (int level = kDepth - 2; level >= 0; --level)
    where = "((\"c\" = " + std::to_string(level) + ") OR " + where + ")";

  std::vector<Rule> rules = ReqRuleGroupToRuleGroup(wire_rules);
  EXPECT_EQ(AggregateSql("postgres", rules), FilteredSql("postgres", where));
  EXPECT_EQ(AggregateSql("oracle", rules), FilteredSql("oracle", where));
}

// Lists of values nest as deep as a request's JSON: written without running
// out of stack, and a value that cannot be written fails from the bottom.
TEST(DeepValueList, ThousandLevelsRenderOrFailAtTheBottom) {
  constexpr int kDepth = 1000;
  auto nested = [](json::Any bottom) {
    for (int level = 0; level < kDepth; ++level) {
      json::Array list;  // not json::Array{...}: an initializer list would copy the whole tree
      list.push_back(std::move(bottom));
      bottom = std::move(list);
    }
    return bottom;
  };
  const std::string list = std::string(kDepth, '(') + "1" + std::string(kDepth, ')');
  EXPECT_EQ(AggregateSql("postgres", {FilteredRule({F("c", "IN", nested(1))})}),
            FilteredSql("postgres", R"(("c" IN )" + list + ")"));
  EXPECT_EQ(AggregateSql("oracle", {FilteredRule({F("c", "IN", nested(json::Object{{"a", 1}}))})}),
            "error: querybuilder encode failed: Unable to encode value map[a:1]");
}

}  // namespace
}  // namespace querybuilder
