#pragma once
// Building and rendering in one step, for tests that compare statement texts.

#include <string>
#include <string_view>
#include <vector>

#include "querybuilder/builder.hpp"
#include "querybuilder/render.hpp"

namespace querybuilder::testing {

// The SQL text of a built statement, or "error: " and the failure's text.
inline std::string Text(const core::Result<Statement>& built) {
  if (!built) return "error: " + built.error().Text();
  core::Result<std::string> sql = ToSQL(*built);
  return sql ? *sql : "error: " + sql.error().Text();
}

inline std::string AggregateSql(std::string_view dialect, const std::vector<Rule>& rules,
                                const std::vector<Option>& options = {}) {
  return Text(BuildAggregate(dialect, rules, options));
}

inline std::string CountSql(std::string_view dialect, const std::vector<Rule>& rules) {
  return Text(BuildAggregateCount(dialect, rules));
}

// One rule over the table T with only the given filters.
inline Rule FilteredRule(std::vector<RuleFilter> filters) {
  return Rule{.table_name = {"T"}, .filter = std::move(filters)};
}

// The statement of FilteredRule with the condition `where` ("" for none).
inline std::string FilteredSql(std::string_view dialect, const std::string& where) {
  std::string inner = "SELECT * FROM \"T\"" + (where.empty() ? "" : " WHERE " + where);
  return "SELECT * FROM (" + inner + (dialect == "oracle" ? ") \"t1\"" : ") AS \"t1\"");
}

}  // namespace querybuilder::testing
