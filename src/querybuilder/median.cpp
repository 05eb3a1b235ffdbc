#include "querybuilder/median.hpp"

#include "querybuilder/paths.hpp"

namespace querybuilder {
namespace {

constexpr std::string_view kMedianTable = "median_table";

// The subquery's rows are those whose other selected columns equal the outer
// row's: one equality per other column (every occurrence), joined with AND.
Expr Correlation(const Dialect& dialect, const std::string& column, const Rule& rule) {
  const std::string table_path = TablePath(rule);
  std::vector<Expr> conditions;
  for (const RuleColumn& other : rule.column) {
    if (other.name == column) continue;
    conditions.push_back(Eq(Ident(kMedianTable, other.name), GetPath(dialect, table_path, other.name)));
  }
  return And(std::move(conditions));
}

Select FromRuleTable(const Dialect& dialect, const std::string& column, const Rule& rule) {
  Select select;
  select.from.push_back({Ident(TablePath(rule)), std::string(kMedianTable)});
  select.AddWhere(Correlation(dialect, column, rule));
  return select;
}

// The average of the middle row (odd count) or the two middle rows (even count).
Expr RankedMedian(const Dialect& dialect, const std::string& column, const Rule& rule) {
  Expr value = Ident(column);
  Select ranked = FromRuleTable(dialect, column, rule);
  ranked.columns.push_back(
      Tmpl("? AS value,\n\t\t\tROW_NUMBER() OVER (ORDER BY ?) AS row_num,\n\t\t\tCOUNT(*) OVER () AS total_count",
           {value, value}));
  Select outer;
  outer.columns.push_back(As(Func("AVG", {Ident("value")}), "median"));
  outer.from.push_back({SubSelect(std::move(ranked)), "ranked"});
  outer.AddWhere(In(Ident("row_num"), List({Lit("FLOOR((total_count + 1) / 2)"), Lit("CEIL((total_count + 1) / 2)")})));
  return Tmpl("(?)", {SubSelect(std::move(outer))});
}

// The largest value of the lower half.
Expr TopHalfMedian(const Dialect& dialect, const std::string& column, const Rule& rule) {
  Select bottom_half = FromRuleTable(dialect, column, rule);
  bottom_half.columns.push_back(As(Tmpl("TOP 50 PERCENT ?", {Ident(column)}), "median_value"));
  bottom_half.order_by.push_back({Ident("median_value"), true});
  Select outer;
  outer.columns.push_back(Func("MAX", {Ident("median_value")}));
  outer.from.push_back({SubSelect(std::move(bottom_half)), "bottom_half"});
  return Tmpl("(?)", {SubSelect(std::move(outer))});
}

}  // namespace

Expr MedianFunc(const Dialect& dialect, const std::string& column, const Rule& rule) {
  switch (dialect.median_form) {
    case MedianForm::kRanked: return RankedMedian(dialect, column, rule);
    case MedianForm::kTopHalf: return TopHalfMedian(dialect, column, rule);
    case MedianForm::kTemplate: break;
  }
  return Tmpl(std::string(dialect.median_template), {Ident(column)});
}

}  // namespace querybuilder
