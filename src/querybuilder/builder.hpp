#pragma once
// Building the aggregate statement of a rule group, its row count, and the
// count of a literal sub-query. Building never renders: ToSQL (render.hpp)
// writes the text and reports names and values that cannot be written.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "querybuilder/options.hpp"
#include "querybuilder/rules.hpp"
#include "querybuilder/statement.hpp"

namespace querybuilder {

// SELECT <final list> FROM (<inner query>) AS "t1" [ORDER BY ...] [paging]
// in the named dialect ("default" for an unknown name). Fails for an empty
// rule group.
core::Result<Statement> BuildAggregate(std::string_view dialect_name, const std::vector<Rule>& rules,
                                       const std::vector<Option>& options = {});

// SELECT COUNT(*) FROM (<inner query>) AS "t1": the grouped rows before paging.
core::Result<Statement> BuildAggregateCount(std::string_view dialect_name, const std::vector<Rule>& rules,
                                            const std::vector<Option>& options = {});

// SELECT COUNT(*) FROM <subquery>, the sub-query text written unchanged.
Statement BuildSubqueryCount(std::string_view dialect_name, std::string_view subquery);

}  // namespace querybuilder
