#include "querybuilder/builder.hpp"

#include <map>
#include <memory>
#include <optional>

#include "querybuilder/filters.hpp"
#include "querybuilder/median.hpp"
#include "querybuilder/paths.hpp"

namespace querybuilder {
namespace {

BuildOptions MakeOptions(const Dialect& dialect, const std::vector<Option>& options) {
  BuildOptions built{.text_type = std::string(dialect.text_type), .date_type = std::string(dialect.date_type)};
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
std::optional<Join> MakeJoin(Nodes& nodes, const Rule& rule, std::string_view table_path) {
  if (!rule.join_type || !rule.join_column || !rule.foreign_key || !rule.join_table) return std::nullopt;
  return Join{
      .kind = JoinKindOf(*rule.join_type),
      .source = {nodes.Ident(table_path), rule.alias},
      .on = nodes.Eq(nodes.Ident(BuildForeignKeyPath(rule)), nodes.Ident(JoinColumnPath(rule))),
  };
}

Expr MakeFuncExpr(Nodes& nodes, const Dialect& dialect, const Rule& rule, const RuleColumn& column, Expr path) {
  if (column.fun.empty() || column.fun == "GROUP") return path;
  if (column.fun == "MEDIAN") return MedianFunc(nodes, dialect, column.name, rule);
  if (column.fun == "COUNT_DISTINCT") return nodes.Func("COUNT", {nodes.Tmpl("DISTINCT ?", {path})});
  for (const AggregateForm& form : dialect.aggregate_forms) {
    if (form.fun == column.fun) return nodes.Tmpl(form.sql_template, {path, path});
  }
  return nodes.Func(column.fun, {path});
}

// Columns are named under the rule's alias when it has one.
void MakeSelect(Nodes& nodes, const Dialect& dialect, const Rule& rule, std::string_view table_path,
                std::vector<Expr>& columns) {
  const std::string_view owner = rule.alias.empty() ? table_path : rule.alias;
  for (const RuleColumn& column : rule.column) {
    Expr expr = MakeFuncExpr(nodes, dialect, rule, column, GetPath(nodes, dialect, owner, column.name));
    columns.push_back(column.as.empty() ? expr : nodes.As(expr, column.as));
  }
}

void MakeGroup(Nodes& nodes, const Dialect& dialect, const Rule& rule, std::string_view table_path,
               std::vector<Expr>& group_by) {
  for (const std::string& entry : rule.group) group_by.push_back(GetPath(nodes, dialect, table_path, entry));
}

core::Result<Select> BuildAggregateInternal(Nodes& nodes, const Dialect& dialect, const std::vector<Rule>& rules,
                                            const BuildOptions& options) {
  if (rules.empty()) return core::NewError("querybuilder: the rule group is empty");
  Select select;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::string table_path = TablePath(rules[i]);
    if (i == 0) {
      select.from.push_back({nodes.Ident(table_path)});
    } else if (std::optional<Join> join = MakeJoin(nodes, rules[i], table_path)) {
      select.joins.push_back(std::move(*join));
    }
    MakeSelect(nodes, dialect, rules[i], table_path, select.columns);
    MakeGroup(nodes, dialect, rules[i], table_path, select.group_by);
  }
  for (const Rule& rule : rules) {
    if (!rule.filter.empty()) select.AddWhere(MakeFiltersDeep(nodes, dialect, rule.filter, options));
  }
  return select;
}

// The outer query names the inner query's output columns.
Select FinalSelect(Nodes& nodes, Select inner, const std::vector<Rule>& rules) {
  Select outer;
  outer.from.push_back({nodes.SubSelect(std::move(inner))});
  for (const Rule& rule : rules) {
    for (const std::string& name : rule.select) outer.columns.push_back(nodes.Ident(name));
  }
  if (!outer.columns.empty()) return outer;
  for (const Rule& rule : rules) {
    for (const RuleColumn& column : rule.column)
      outer.columns.push_back(nodes.Ident(column.as.empty() ? column.name : column.as));
  }
  return outer;
}

// A sort names a column of the final select: the alias of the rule column it
// finds, else its own name. A column whose name was already taken is indexed
// by its name and function, which a sort's AggFN can pick out.
void Sort(Nodes& nodes, Select& select, const Rule& rule) {
  std::map<std::string, const RuleColumn*> columns;
  for (const RuleColumn& column : rule.column) {
    if (!columns.try_emplace(column.name, &column).second) columns[column.name + column.fun] = &column;
  }
  for (const RuleSort& sort : rule.sort) {
    auto it = columns.find(sort.name + sort.agg_fn);
    if (it == columns.end()) it = columns.find(sort.name);
    const bool aliased = it != columns.end() && !it->second->as.empty();
    select.order_by.push_back({nodes.Ident(aliased ? it->second->as : sort.name), sort.direction == 1});
  }
}

// The last limit and the last offset given win.
void Pagination(Nodes& nodes, Select& select, const std::vector<Rule>& rules) {
  for (const Rule& rule : rules) {
    Sort(nodes, select, rule);
    if (rule.limit) select.limit = *rule.limit;
    if (rule.offset) select.offset = *rule.offset;
  }
}

Expr CountAll(Nodes& nodes) { return nodes.Func("COUNT", {nodes.Lit("*")}); }

}  // namespace

core::Result<Statement> BuildAggregate(std::string_view dialect_name, const std::vector<Rule>& rules,
                                       const std::vector<Option>& options) {
  const Dialect& dialect = GetDialect(dialect_name);
  auto nodes = std::make_unique<Nodes>();
  core::Result<Select> inner = BuildAggregateInternal(*nodes, dialect, rules, MakeOptions(dialect, options));
  if (!inner) return inner.error();
  Select outer = FinalSelect(*nodes, std::move(*inner), rules);
  Pagination(*nodes, outer, rules);
  return Statement{&dialect, std::move(nodes), std::move(outer)};
}

core::Result<Statement> BuildAggregateCount(std::string_view dialect_name, const std::vector<Rule>& rules,
                                            const std::vector<Option>& options) {
  const Dialect& dialect = GetDialect(dialect_name);
  auto nodes = std::make_unique<Nodes>();
  core::Result<Select> inner = BuildAggregateInternal(*nodes, dialect, rules, MakeOptions(dialect, options));
  if (!inner) return inner.error();
  Select count;
  count.columns.push_back(CountAll(*nodes));
  count.from.push_back({nodes->SubSelect(std::move(*inner))});
  return Statement{&dialect, std::move(nodes), std::move(count)};
}

Statement BuildSubqueryCount(std::string_view dialect_name, std::string_view subquery) {
  auto nodes = std::make_unique<Nodes>();
  Select count;
  count.columns.push_back(CountAll(*nodes));
  count.from.push_back({nodes->Lit(subquery)});
  return Statement{&GetDialect(dialect_name), std::move(nodes), std::move(count)};
}

}  // namespace querybuilder
