#pragma once
// Filter trees to conditions: siblings combine as an OR of AND-groups (the
// "or" logical of a filter starts a new branch after it), leaves map an
// operator name to a comparison.

#include <optional>
#include <vector>

#include "querybuilder/options.hpp"
#include "querybuilder/rules.hpp"
#include "querybuilder/statement.hpp"

namespace querybuilder {

// The whole tree as one condition; the condition that adds nothing (an empty
// group) when no filter gives one. Trees of any depth take no stack.
Expr MakeFiltersDeep(Nodes& nodes, const Dialect& dialect, const std::vector<RuleFilter>& filters,
                     const BuildOptions& options);

// One leaf; nothing for an unknown operator or a value the operator cannot use.
std::optional<Expr> MakeFilterExpr(Nodes& nodes, const Dialect& dialect, const RuleFilter& filter,
                                   const BuildOptions& options);

// kind: how the list's values are meant (dates compared with a column cast to a date).
std::optional<Expr> MakeInExpr(Nodes& nodes, Expr column, const FilterValue& value,
                               ValueKind kind = ValueKind::kPlain);
std::optional<Expr> MakeNinExpr(Nodes& nodes, Expr column, const FilterValue& value,
                                ValueKind kind = ValueKind::kPlain);

}  // namespace querybuilder
