#pragma once
// Column paths: how a column of a rule's table is named in the statement.

#include <string_view>

#include "querybuilder/dialect.hpp"
#include "querybuilder/statement.hpp"

namespace querybuilder {

// The column as a path under the table path: `T`.`C` in dialects with
// backtick paths; a column name holding dots is kept whole under at most a
// schema and table taken from the table path; otherwise "T.C" parsed as an
// identifier.
Expr GetPath(Nodes& nodes, const Dialect& dialect, std::string_view table_path, std::string_view column);

}  // namespace querybuilder
