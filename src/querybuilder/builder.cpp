#include "querybuilder/builder.hpp"

#include <map>
#include <optional>

#include "querybuilder/filters.hpp"
#include "querybuilder/median.hpp"
#include "querybuilder/paths.hpp"

namespace querybuilder {
namespace {

BuildOptions MakeOptions(const Dialect& dialect, const std::vector<Option>& options) {
  BuildOptions built{.text_type = std::string(dialect.text_type)};
  for (const Option& option : options) option(built);
  return built;
}

JoinKind JoinKindOf(const std::string& join_type) {
  static const std::map<std::string, JoinKind, std::less<>> kKinds{
      {"INNER", JoinKind::kInner},          {"LEFT", JoinKind::kLeft},
      {"RIGHT", JoinKind::kRight},          {"FULL", JoinKind::kFull},
      {"LEFT OUTER", JoinKind::kLeftOuter}, {"RIGHT OUTER", JoinKind::kRightOuter},
      {"FULL OUTER", JoinKind::kFullOuter},
  };
  auto it = kKinds.find(join_type);
  return it == kKinds.end() ? JoinKind::kLeft : it->second;
}

// The joined table's path and the join column, joined with ".".
std::string JoinColumnPath(const Rule& rule) {
  std::string path;
  for (const std::string& part : *rule.join_table) path.append(part).append(".");
  return path += *rule.join_column;
}

// A later rule joins its table to an earlier one only when all four join fields are present.
std::optional<Join> MakeJoin(const Rule& rule, std::string_view table_path) {
  if (!rule.join_type || !rule.join_column || !rule.foreign_key || !rule.join_table) return std::nullopt;
  return Join{
      .kind = JoinKindOf(*rule.join_type),
      .source = {Ident(table_path), rule.alias},
      .on = Eq(Ident(BuildForeignKeyPath(rule)), Ident(JoinColumnPath(rule))),
  };
}

Expr MakeAlias(Expr expr, const std::string& as) { return as.empty() ? expr : As(std::move(expr), as); }

Expr MakeFuncExpr(const Dialect& dialect, const Rule& rule, const RuleColumn& column, Expr path) {
  if (column.fun.empty() || column.fun == "GROUP") return path;
  if (column.fun == "MEDIAN") return MedianFunc(dialect, column.name, rule);
  if (column.fun == "COUNT_DISTINCT") return Func("COUNT", {Tmpl("DISTINCT ?", {std::move(path)})});
  return Func(column.fun, {std::move(path)});
}

// Columns are named under the rule's alias when it has one.
void MakeSelect(const Dialect& dialect, const Rule& rule, std::string_view table_path, std::vector<Expr>& columns) {
  const std::string_view owner = rule.alias.empty() ? table_path : rule.alias;
  for (const RuleColumn& column : rule.column) {
    Expr path = GetPath(dialect, owner, column.name);
    columns.push_back(MakeAlias(MakeFuncExpr(dialect, rule, column, std::move(path)), column.as));
  }
}

void MakeGroup(const Dialect& dialect, const Rule& rule, std::string_view table_path, std::vector<Expr>& group_by) {
  for (const std::string& entry : rule.group) group_by.push_back(GetPath(dialect, table_path, entry));
}

core::Result<Select> BuildAggregateInternal(const Dialect& dialect, const std::vector<Rule>& rules,
                                            const BuildOptions& options) {
  if (rules.empty()) return core::NewError("querybuilder: the rule group is empty");
  Select select;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::string table_path = TablePath(rules[i]);
    if (i == 0) {
      select.from.push_back({Ident(table_path)});
    } else if (std::optional<Join> join = MakeJoin(rules[i], table_path)) {
      select.joins.push_back(std::move(*join));
    }
    MakeSelect(dialect, rules[i], table_path, select.columns);
    MakeGroup(dialect, rules[i], table_path, select.group_by);
  }
  for (const Rule& rule : rules) {
    if (!rule.filter.empty()) select.AddWhere(MakeFiltersDeep(rule.filter, options));
  }
  return select;
}

// The outer query names the inner query's output columns.
Select FinalSelect(Select inner, const std::vector<Rule>& rules) {
  Select outer;
  outer.from.push_back({SubSelect(std::move(inner))});
  for (const Rule& rule : rules) {
    for (const std::string& name : rule.select) outer.columns.push_back(Ident(name));
  }
  if (!outer.columns.empty()) return outer;
  for (const Rule& rule : rules) {
    for (const RuleColumn& column : rule.column)
      outer.columns.push_back(Ident(column.as.empty() ? column.name : column.as));
  }
  return outer;
}

// A sort names a column of the final select: the alias of the rule column it
// finds, else its own name. A column whose name was already taken is indexed
// by its name and function, which a sort's AggFN can pick out.
void Sort(Select& select, const Rule& rule) {
  std::map<std::string, const RuleColumn*> columns;
  for (const RuleColumn& column : rule.column) {
    if (!columns.try_emplace(column.name, &column).second) columns[column.name + column.fun] = &column;
  }
  for (const RuleSort& sort : rule.sort) {
    auto it = columns.find(sort.name + sort.agg_fn);
    if (it == columns.end()) it = columns.find(sort.name);
    const bool aliased = it != columns.end() && !it->second->as.empty();
    select.order_by.push_back({Ident(aliased ? it->second->as : sort.name), sort.direction == 1});
  }
}

// The last limit and the last offset given win.
void Pagination(Select& select, const std::vector<Rule>& rules) {
  for (const Rule& rule : rules) {
    Sort(select, rule);
    if (rule.limit) select.limit = *rule.limit;
    if (rule.offset) select.offset = *rule.offset;
  }
}

Expr CountAll() { return Func("COUNT", {Lit("*")}); }

}  // namespace

core::Result<Statement> BuildAggregate(std::string_view dialect_name, const std::vector<Rule>& rules,
                                       const std::vector<Option>& options) {
  const Dialect& dialect = GetDialect(dialect_name);
  core::Result<Select> inner = BuildAggregateInternal(dialect, rules, MakeOptions(dialect, options));
  if (!inner) return inner.error();
  Select outer = FinalSelect(std::move(*inner), rules);
  Pagination(outer, rules);
  return Statement{&dialect, std::move(outer)};
}

core::Result<Statement> BuildAggregateCount(std::string_view dialect_name, const std::vector<Rule>& rules,
                                            const std::vector<Option>& options) {
  const Dialect& dialect = GetDialect(dialect_name);
  core::Result<Select> inner = BuildAggregateInternal(dialect, rules, MakeOptions(dialect, options));
  if (!inner) return inner.error();
  Select count;
  count.columns.push_back(CountAll());
  count.from.push_back({SubSelect(std::move(*inner))});
  return Statement{&dialect, std::move(count)};
}

Statement BuildSubqueryCount(std::string_view dialect_name, std::string subquery) {
  Select count;
  count.columns.push_back(CountAll());
  count.from.push_back({Lit(std::move(subquery))});
  return Statement{&GetDialect(dialect_name), std::move(count)};
}

}  // namespace querybuilder
