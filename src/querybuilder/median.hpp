#pragma once
// The median of a column, in the form the dialect offers: a native aggregate,
// or a correlated subquery over the rows that share the rule's other columns.

#include <string>

#include "querybuilder/dialect.hpp"
#include "querybuilder/rules.hpp"
#include "querybuilder/statement.hpp"

namespace querybuilder {

// The column is the identifier of `column` alone, not qualified by the table.
Expr MedianFunc(Nodes& nodes, const Dialect& dialect, const std::string& column, const Rule& rule);

}  // namespace querybuilder
