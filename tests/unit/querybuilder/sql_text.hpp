#pragma once
// Building and rendering in one step, for tests that compare statement texts.

#include <string>
#include <string_view>
#include <vector>

#include "querybuilder/builder.hpp"
#include "querybuilder/render.hpp"
#include "support/oracle_syntax.hpp"

namespace querybuilder::testing {

// The SQL text of a built statement, or "error: " and the failure's text.
// Statements written for Oracle are recorded for its syntax check.
inline std::string Text(const core::Result<Statement>& built) {
  if (!built) return "error: " + built.error().Text();
  core::Result<std::string> sql = ToSQL(*built);
  if (!sql) return "error: " + sql.error().Text();
  if (built->dialect->name == "oracle") testsupport::RecordOracleStatement(*sql);
  return *sql;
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
