#include "querybuilder/median.hpp"

#include "querybuilder/paths.hpp"

namespace querybuilder {
namespace {

constexpr std::string_view kMedianTable = "median_table";

// The subquery's rows are those whose other selected columns equal the outer
// row's: one equality per other column (every occurrence), joined with AND.
Expr Correlation(Nodes& nodes, const Dialect& dialect, const std::string& column, const Rule& rule) {
  const std::string table_path = TablePath(rule);
  std::vector<Expr> conditions;
  for (const RuleColumn& other : rule.column) {
    if (other.name == column) continue;
    conditions.push_back(
        nodes.Eq(nodes.Ident(kMedianTable, other.name), GetPath(nodes, dialect, table_path, other.name)));
  }
  return nodes.And(conditions);
}

Select FromRuleTable(Nodes& nodes, const Dialect& dialect, const std::string& column, const Rule& rule) {
  Select select;
  select.from.push_back({nodes.Ident(TablePath(rule)), std::string(kMedianTable)});
  select.AddWhere(Correlation(nodes, dialect, column, rule));
  return select;
}

// The average of the middle row (odd count) or the two middle rows (even count).
Expr RankedMedian(Nodes& nodes, const Dialect& dialect, const std::string& column, const Rule& rule) {
  Expr value = nodes.Ident(column);
  Select ranked = FromRuleTable(nodes, dialect, column, rule);
  ranked.columns.push_back(
      nodes.Tmpl("? AS value,\n\t\t\tROW_NUMBER() OVER (ORDER BY ?) AS row_num,\n\t\t\tCOUNT(*) OVER () AS total_count",
                 {value, value}));
  Select outer;
  outer.columns.push_back(nodes.As(nodes.Func("AVG", {nodes.Ident("value")}), "median"));
  outer.from.push_back({nodes.SubSelect(std::move(ranked)), "ranked"});
  outer.AddWhere(nodes.In(nodes.Ident("row_num"), nodes.List({nodes.Lit("FLOOR((total_count + 1) / 2)"),
                                                              nodes.Lit("CEIL((total_count + 1) / 2)")})));
  return nodes.Tmpl("(?)", {nodes.SubSelect(std::move(outer))});
}

// The largest value of the lower half.
Expr TopHalfMedian(Nodes& nodes, const Dialect& dialect, const std::string& column, const Rule& rule) {
  Select bottom_half = FromRuleTable(nodes, dialect, column, rule);
  bottom_half.columns.push_back(nodes.As(nodes.Tmpl("TOP 50 PERCENT ?", {nodes.Ident(column)}), "median_value"));
  bottom_half.order_by.push_back({nodes.Ident("median_value"), true});
  Select outer;
  outer.columns.push_back(nodes.Func("MAX", {nodes.Ident("median_value")}));
  outer.from.push_back({nodes.SubSelect(std::move(bottom_half)), "bottom_half"});
  return nodes.Tmpl("(?)", {nodes.SubSelect(std::move(outer))});
}

}  // namespace

Expr MedianFunc(Nodes& nodes, const Dialect& dialect, const std::string& column, const Rule& rule) {
  switch (dialect.median_form) {
    case MedianForm::kRanked: return RankedMedian(nodes, dialect, column, rule);
    case MedianForm::kTopHalf: return TopHalfMedian(nodes, dialect, column, rule);
    case MedianForm::kTemplate: break;
  }
  return nodes.Tmpl(dialect.median_template, {nodes.Ident(column)});
}

}  // namespace querybuilder
