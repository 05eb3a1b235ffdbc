#pragma once
// The builder's rule model: a rule group is an ordered list of Rule, rule 0
// naming the base table and every later rule a table joined to an earlier one.
// Optional fields keep the difference between absent and present-but-empty,
// because the builder tests presence, never emptiness.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/any.hpp"
#include "wire/rules.hpp"

namespace querybuilder {

struct RuleColumn {
  std::string name;  // may itself hold dots (a nested column name)
  std::string as;    // output alias; empty for none
  std::string fun;   // aggregate function; empty for none
};

struct RuleSort {
  std::string name;
  std::string agg_fn;          // tells apart two columns of the same name
  std::int64_t direction = 0;  // 1 ascending, anything else descending
};

// A date value only programmatic callers produce; valid when non-empty.
struct Date {
  std::string value;
  friend bool operator==(const Date&, const Date&) = default;
};

// A filter value: a decoded JSON value, or one of the two kinds that only
// programmatic callers produce (a list typed as strings, a Date).
using FilterValue = std::variant<json::Any, std::vector<std::string>, Date>;

struct RuleFilter {
  std::string name;
  std::string table_name;  // prefix of the column path; empty for request filters
  std::string action;
  FilterValue value;
  std::string logical;    // "or" in any case starts a new OR branch after this filter
  std::string group_uid;  // carried through, never read
  std::vector<RuleFilter> child;
};

struct Rule {
  std::vector<std::string> table_name;
  std::string alias;
  std::optional<std::string> foreign_key;
  std::optional<std::vector<std::string>> join_table;
  std::optional<std::string> join_column;
  std::optional<std::string> join_type;
  std::vector<std::string> group;
  std::vector<RuleColumn> column;
  std::vector<RuleSort> sort;
  std::vector<RuleFilter> filter;
  std::vector<std::string> select;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

// One Rule per wire rule, in order; never fails. Filter trees of any depth are
// converted without recursion.
std::vector<Rule> ReqRuleGroupToRuleGroup(const std::vector<wire::Rule>& rules);

// The rule's table path followed by its foreign key, joined with ".".
// Throws core::Abort when JoinTable or ForeignKey is absent (a caller's bug).
std::string BuildForeignKeyPath(const Rule& rule);

// The rule's table path parts joined with ".".
std::string TablePath(const Rule& rule);

}  // namespace querybuilder
