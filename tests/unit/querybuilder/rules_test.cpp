#include "querybuilder/rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/abort.hpp"
#include "querybuilder/sql_helpers.hpp"

namespace querybuilder {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;
using ::testing::IsEmpty;

wire::Rule WireRule(std::string table) {
  wire::Rule rule;
  rule.table_name = {"SALES", std::move(table)};
  return rule;
}

TEST(ReqRuleGroupToRuleGroup, KeepsOrderAndFieldsAndNeverSetsAnAlias) {
  wire::Rule orders = WireRule("ORDERS");
  orders.column = {{"AMOUNT", "TOTAL", "SUM"}};
  orders.group = {"REGION"};
  orders.select = {"TOTAL"};
  orders.sort = {{"amount", 2}};
  orders.limit = 0;
  wire::Rule customers = WireRule("CUSTOMERS");
  customers.foreign_key = "ID";
  customers.join_table = std::vector<std::string>{};
  customers.join_column = "CUSTOMER_ID";
  customers.join_type = "INNER";
  customers.offset = 5;

  std::vector<Rule> rules = ReqRuleGroupToRuleGroup({orders, customers, WireRule("ITEMS")});

  ASSERT_EQ(rules.size(), 3u);
  EXPECT_THAT(rules[0].table_name, ElementsAre("SALES", "ORDERS"));
  EXPECT_THAT(rules[1].table_name, ElementsAre("SALES", "CUSTOMERS"));
  EXPECT_THAT(rules[2].table_name, ElementsAre("SALES", "ITEMS"));
  for (const Rule& rule : rules) EXPECT_EQ(rule.alias, "");

  EXPECT_THAT(rules[0].column, ElementsAre(FieldsAre("AMOUNT", "TOTAL", "SUM")));
  EXPECT_THAT(rules[0].sort, ElementsAre(FieldsAre("amount", "", 2)));
  EXPECT_THAT(rules[0].group, ElementsAre("REGION"));
  EXPECT_THAT(rules[0].select, ElementsAre("TOTAL"));
  // Presence is kept apart from the value: limit 0 is present, an absent offset stays absent.
  EXPECT_EQ(rules[0].limit, std::optional<std::int64_t>(0));
  EXPECT_FALSE(rules[0].offset);
  EXPECT_FALSE(rules[0].foreign_key);
  EXPECT_FALSE(rules[0].join_table);

  EXPECT_EQ(rules[1].foreign_key, "ID");
  ASSERT_TRUE(rules[1].join_table);
  EXPECT_THAT(*rules[1].join_table, IsEmpty());
  EXPECT_EQ(rules[1].join_column, "CUSTOMER_ID");
  EXPECT_EQ(rules[1].join_type, "INNER");
  EXPECT_EQ(rules[1].offset, std::optional<std::int64_t>(5));
  EXPECT_FALSE(rules[1].limit);
}

TEST(ReqRuleGroupToRuleGroup, CopiesFilterTreesWithEmptyTableNames) {
  wire::RuleFilter leaf{.name = "c", .action = "EQ", .value = "x", .logical = "or", .group_uid = "g3"};
  wire::RuleFilter middle{.name = "m", .logical = "and", .group_uid = "g2", .child = {leaf, leaf}};
  wire::RuleFilter top{.name = "t", .action = "GT", .value = 1, .group_uid = "g1", .child = {middle}};
  wire::Rule rule = WireRule("ORDERS");
  rule.filter = {top, leaf};

  std::vector<RuleFilter> filters = ReqRuleGroupToRuleGroup({rule}).front().filter;

  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].name, "t");
  EXPECT_EQ(filters[0].action, "GT");
  EXPECT_EQ(filters[0].value, FilterValue(json::Any(1)));
  EXPECT_EQ(filters[0].group_uid, "g1");
  ASSERT_EQ(filters[0].child.size(), 1u);
  const RuleFilter& converted_middle = filters[0].child[0];
  EXPECT_EQ(converted_middle.group_uid, "g2");
  EXPECT_EQ(converted_middle.logical, "and");
  ASSERT_EQ(converted_middle.child.size(), 2u);
  for (const RuleFilter& converted_leaf : converted_middle.child) {
    EXPECT_EQ(converted_leaf.name, "c");
    EXPECT_EQ(converted_leaf.value, FilterValue(json::Any("x")));
    EXPECT_EQ(converted_leaf.logical, "or");
    EXPECT_EQ(converted_leaf.group_uid, "g3");
    EXPECT_THAT(converted_leaf.child, IsEmpty());
  }
  EXPECT_EQ(filters[1].name, "c");
  for (const RuleFilter* f : std::initializer_list<const RuleFilter*>{&filters[0], &converted_middle,
                                                                      &converted_middle.child[0], &filters[1]}) {
    EXPECT_EQ(f->table_name, "");
  }
}

TEST(BuildForeignKeyPath, JoinsTablePathAndForeignKey) {
  Rule rule{.table_name = {"SALES", "ORDERS"}, .foreign_key = "CUSTOMER_ID", .join_table = std::vector<std::string>{}};
  EXPECT_EQ(BuildForeignKeyPath(rule), "SALES.ORDERS.CUSTOMER_ID");
}

TEST(BuildForeignKeyPath, AbortsWithoutJoinTableFirstThenWithoutForeignKey) {
  auto message = [](const Rule& rule) {
    try {
      BuildForeignKeyPath(rule);
    } catch (const core::Abort& abort) {
      return std::string(abort.what());
    }
    return std::string("no abort");
  };
  EXPECT_EQ(message(Rule{.table_name = {"T"}}), "JoinTable is required");
  EXPECT_EQ(message(Rule{.table_name = {"T"}, .foreign_key = "ID"}), "JoinTable is required");
  EXPECT_EQ(message(Rule{.table_name = {"T"}, .join_table = std::vector<std::string>{"U"}}), "ForeignKey is required");
}

TEST(CustomSchemeToTable, GroupsRowsByFirstAppearanceOfSchemaAndTable) {
  std::vector<Table> tables = CustomSchemeToTable({
      {"s1", "t1", "a", "integer"},
      {"s1", "t2", "x", "text"},
      {"s1", "t1", "b", "date"},
      {"s2", "t1", "y", "text"},
  });
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_THAT(tables[0], FieldsAre("t1", "s1", ElementsAre(FieldsAre("a", "integer"), FieldsAre("b", "date"))));
  EXPECT_THAT(tables[1], FieldsAre("t2", "s1", ElementsAre(FieldsAre("x", "text"))));
  EXPECT_THAT(tables[2], FieldsAre("t1", "s2", ElementsAre(FieldsAre("y", "text"))));
  EXPECT_THAT(CustomSchemeToTable({}), IsEmpty());
}

}  // namespace
}  // namespace querybuilder
