#include "wire/rules.hpp"

#include <gtest/gtest.h>

#include "json/codec.hpp"
#include "wire/plugin_client.hpp"

namespace wire {
namespace {

GetAggregateRequest ReadOrFail(std::string_view body) {
  GetAggregateRequest request;
  core::Error err = json::Read(body, request);
  EXPECT_FALSE(err) << err.Text();
  return request;
}

TEST(Rule, OptionalFieldsAbsentOnlyWhenMissingOrNull) {
  const GetAggregateRequest request =
      ReadOrFail(R"({"rule_group":[{"limit":null,"join_table":null},)"
                 R"({"limit":0,"offset":5,"foreign_key":"","join_table":[],"join_column":"ID","join_type":"left"}]})");
  ASSERT_EQ(request.rule_group.size(), 2u);
  const Rule& unset = request.rule_group[0];
  EXPECT_FALSE(unset.limit.has_value());
  EXPECT_FALSE(unset.offset.has_value());
  EXPECT_FALSE(unset.foreign_key.has_value());
  EXPECT_FALSE(unset.join_table.has_value());
  const Rule& set = request.rule_group[1];
  EXPECT_EQ(set.limit, std::optional<std::int64_t>(0));
  EXPECT_EQ(set.offset, std::optional<std::int64_t>(5));
  EXPECT_EQ(set.foreign_key, std::optional<std::string>(""));
  EXPECT_EQ(set.join_table, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(set.join_column, std::optional<std::string>("ID"));
  EXPECT_EQ(set.join_type, std::optional<std::string>("left"));
}

TEST(Rule, EveryListField) {
  const GetAggregateRequest request = ReadOrFail(
      R"({"connect_fields":[{"name":"host","value":"h"}],"rule_group":[{"table_name":["S","T"],"group":["REGION"],)"
      R"("column":[{"name":"AMOUNT","as":"TOTAL","fun":"SUM"}],"sort":[{"name":"TOTAL","direction":2}],)"
      R"("select":["REGION","TOTAL"]}]})");
  ASSERT_EQ(request.connect_fields.size(), 1u);
  const Rule& rule = request.rule_group.at(0);
  EXPECT_EQ(rule.table_name, (std::vector<std::string>{"S", "T"}));
  EXPECT_EQ(rule.group, (std::vector<std::string>{"REGION"}));
  ASSERT_EQ(rule.column.size(), 1u);
  EXPECT_EQ(rule.column[0].as, "TOTAL");
  EXPECT_EQ(rule.column[0].fun, "SUM");
  ASSERT_EQ(rule.sort.size(), 1u);
  EXPECT_EQ(rule.sort[0].direction, 2);
  EXPECT_EQ(rule.select, (std::vector<std::string>{"REGION", "TOTAL"}));
}

TEST(RuleFilter, ValueKeepsAnyJsonValueWithNumbersAsDoubles) {
  const GetAggregateRequest request = ReadOrFail(
      R"({"rule_group":[{"filter":[{"name":"A","action":"eq","value":3,"logical":"and","group_uid":"g1"},)"
      R"({"name":"A","action":"eq","value":3.0},)"
      R"({"action":"or","child":[{"name":"B","action":"in","value":["x",1,null]},{"name":"C","value":{"k":true}}]}]}]})");
  const std::vector<RuleFilter>& filters = request.rule_group.at(0).filter;
  ASSERT_EQ(filters.size(), 3u);
  EXPECT_EQ(filters[0].value, json::Any(3.0));
  EXPECT_EQ(filters[0].value, filters[1].value);
  EXPECT_EQ(filters[0].logical, "and");
  EXPECT_EQ(filters[0].group_uid, "g1");
  ASSERT_EQ(filters[2].child.size(), 2u);
  EXPECT_TRUE(filters[2].value.IsNull());
  EXPECT_EQ(filters[2].child[0].value, json::Any(json::Array{"x", 1.0, nullptr}));
  EXPECT_EQ(filters[2].child[1].value, json::Any(json::Object{{"k", true}}));
}

TEST(RuleFilter, WrongKindNamesTheNestedField) {
  GetAggregateRequest request;
  EXPECT_EQ(json::Read(R"({"rule_group":[{},{"filter":[{"child":[{"name":1}]}]}]})", request).Text(),
            R"(json: field "rule_group[1].filter[0].child[0].name": expected a string, got the number 1)");
}

}  // namespace
}  // namespace wire
