#include "querybuilder/filters.hpp"

#include <array>
#include <span>
#include <string_view>

#include "querybuilder/values.hpp"

namespace querybuilder {
namespace {

bool IsOr(std::string_view logical) {
  return logical.size() == 2 && (logical[0] == 'o' || logical[0] == 'O') && (logical[1] == 'r' || logical[1] == 'R');
}

struct LikeRule {
  std::string_view action;
  Expr (Nodes::*compare)(Expr, std::string);
  bool any_before;  // a leading "%"
  bool any_after;   // a trailing "%"
};

constexpr std::array kLikeRules{
    LikeRule{"LIKE", &Nodes::Like, true, true},           LikeRule{"NLIKE", &Nodes::NotLike, true, true},
    LikeRule{"LIKE_I", &Nodes::ILike, true, true},        LikeRule{"NLIKE_I", &Nodes::NotILike, true, true},
    LikeRule{"START_LIKE", &Nodes::Like, false, true},    LikeRule{"NSTART_LIKE", &Nodes::NotLike, false, true},
    LikeRule{"START_LIKE_I", &Nodes::ILike, false, true}, LikeRule{"NSTART_LIKE_I", &Nodes::NotILike, false, true},
    LikeRule{"END_LIKE", &Nodes::Like, true, false},      LikeRule{"NEND_LIKE", &Nodes::NotLike, true, false},
    LikeRule{"END_LIKE_I", &Nodes::ILike, true, false},   LikeRule{"NEND_LIKE_I", &Nodes::NotILike, true, false},
};

const LikeRule* FindLikeRule(std::string_view action) {
  if (action.find("LIKE") == std::string_view::npos) return nullptr;
  for (const LikeRule& rule : kLikeRules) {
    if (rule.action == action) return &rule;
  }
  return nullptr;
}

// The two bounds of a RANGE value: a list of exactly two elements.
std::optional<std::pair<json::Any, json::Any>> Bounds(const FilterValue& value) {
  if (const auto* strings = std::get_if<std::vector<std::string>>(&value)) {
    if (strings->size() != 2) return std::nullopt;
    return std::pair<json::Any, json::Any>{(*strings)[0], (*strings)[1]};
  }
  const auto* any = std::get_if<json::Any>(&value);
  const json::Array* items = any ? any->Get<json::Array>() : nullptr;
  if (!items || items->size() != 2) return std::nullopt;
  return std::pair{(*items)[0], (*items)[1]};
}

std::optional<Expr> Between(Nodes& nodes, Expr column, const FilterValue& value, ValueKind kind) {
  std::optional<std::pair<json::Any, json::Any>> bounds = Bounds(value);
  if (!bounds) return std::nullopt;
  return nodes.And(
      {nodes.Gte(column, std::move(bounds->first), kind), nodes.Lte(column, std::move(bounds->second), kind)});
}

std::optional<Expr> Outside(Nodes& nodes, Expr column, const FilterValue& value, ValueKind kind) {
  std::optional<std::pair<json::Any, json::Any>> bounds = Bounds(value);
  if (!bounds) return std::nullopt;
  return nodes.Or(
      {nodes.Lt(column, std::move(bounds->first), kind), nodes.Gt(column, std::move(bounds->second), kind)});
}

std::optional<Expr> MakeInRule(Nodes& nodes, Expr column, const FilterValue& value, ValueKind kind,
                               const BuildOptions& options) {
  if (!options.parse_date_expr.empty()) {
    if (IsValueDatetime(value)) {
      return nodes.Eq(column, nodes.Tmpl(options.parse_date_expr, {nodes.Val(AsJson(value))}));
    }
    if (auto datetimes = IsValueDateTimeArray(value)) {
      std::vector<Expr> parsed;
      for (std::string& text : *datetimes) {
        parsed.push_back(nodes.Tmpl(options.parse_date_expr, {nodes.Val(std::move(text))}));
      }
      return nodes.In(column, nodes.List(parsed));
    }
  }
  return MakeInExpr(nodes, column, value, kind);
}

// The value of an IN or NIN filter with its nulls set apart. Returned as it
// is rather than in a std::optional: GCC 12 takes the variant inside for
// uninitialised when such an optional is moved (-Wmaybe-uninitialized).
struct InList {
  json::Any values;  // null when the value held only nulls
  bool has_null = false;
  // False when the value cannot be used: a JSON list holding an invalid
  // element, or another value that IsValidValue rejects.
  bool usable = true;
};

InList SplitNulls(const FilterValue& value) {
  json::Any any = AsJson(value);
  if (any.IsNull()) return InList{.has_null = true};
  auto* array = std::get_if<json::Array>(&any.value);
  // Only a decoded JSON list has its nulls set apart; a list of strings is one value.
  if (array && std::holds_alternative<json::Any>(value)) {
    NullFiltered filtered = FilterNull(std::move(*array));
    if (!filtered.valid) return InList{.usable = false};
    if (filtered.had_null && filtered.values.empty()) return InList{.has_null = true};
    return InList{.values = std::move(filtered.values), .has_null = filtered.had_null};
  }
  if (!IsValidValue(value)) return InList{.usable = false};
  return InList{.values = std::move(any)};
}

// Combines a filter tree without recursion. Every level is an OR of
// AND-groups ("branches"); the finished branches and the conditions of the
// open branch of every level wait on two stacks shared by all levels, each
// level's above its parent's.
class TreeCombiner {
 public:
  TreeCombiner(Nodes& nodes, const Dialect& dialect) : nodes_(nodes), dialect_(dialect) {}

  Expr Combine(const std::vector<RuleFilter>& filters, const BuildOptions& options) {
    Open(filters);
    for (;;) {
      Level& level = levels_.back();
      if (level.next == level.filters->size()) {
        Expr condition = Close();
        if (levels_.empty()) return condition;
        // A sub-tree counts as a condition even when it adds nothing.
        Add(condition);
        ++levels_.back().next;
        continue;
      }
      const RuleFilter& filter = (*level.filters)[level.next];
      if (!filter.child.empty()) {
        Open(filter.child);
        continue;
      }
      if (!filter.action.empty()) {
        if (std::optional<Expr> condition = MakeFilterExpr(nodes_, dialect_, filter, options)) Add(*condition);
      }
      ++level.next;
    }
  }

 private:
  struct Level {
    const std::vector<RuleFilter>* filters;
    std::size_t next;             // the filter whose condition comes next
    std::size_t first_branch;     // where the level's finished branches start in branches_
    std::size_t first_condition;  // where its open branch's conditions start in conditions_
  };

  void Open(const std::vector<RuleFilter>& filters) {
    levels_.push_back({&filters, 0, branches_.size(), conditions_.size()});
  }

  // The previous filter's logical decides whether this condition opens a new branch.
  void Add(Expr condition) {
    const Level& level = levels_.back();
    if (level.next > 0 && IsOr((*level.filters)[level.next - 1].logical)) CloseBranch(level);
    conditions_.push_back(condition);
  }

  void CloseBranch(const Level& level) {
    Expr branch = nodes_.And(std::span(conditions_).subspan(level.first_condition));
    conditions_.erase(conditions_.begin() + level.first_condition, conditions_.end());
    branches_.push_back(branch);
  }

  Expr Close() {
    const Level level = levels_.back();
    levels_.pop_back();
    CloseBranch(level);
    Expr tree = nodes_.Or(std::span(branches_).subspan(level.first_branch));
    branches_.erase(branches_.begin() + level.first_branch, branches_.end());
    return tree;
  }

  Nodes& nodes_;
  const Dialect& dialect_;
  std::vector<Level> levels_;
  std::vector<Expr> branches_;
  std::vector<Expr> conditions_;
};

// The text cast applies to the plain column, even where a date value would cast it to a date.
Expr MakeLikeExpr(Nodes& nodes, const LikeRule& like, Expr plain, const FilterValue& value,
                  const BuildOptions& options) {
  std::string pattern = DefaultText(value);
  if (like.any_before) pattern.insert(pattern.begin(), '%');
  if (like.any_after) pattern += '%';
  Expr text = options.text_type.empty() ? plain : nodes.CastAs(plain, options.text_type);
  return (nodes.*like.compare)(text, std::move(pattern));
}

// The column within the period, or outside it.
Expr Within(Nodes& nodes, Expr column, const Period& period) {
  return nodes.And({nodes.Gte(column, period.first, period.kind), nodes.Lte(column, period.last, ValueKind::kTimestamp)});
}
Expr OutsideOrNull(Nodes& nodes, Expr column, const Period& period) {
  return nodes.Or({nodes.Lt(column, period.first, period.kind), nodes.Gt(column, period.last, ValueKind::kTimestamp),
                   nodes.IsNull(column)});
}

bool IsRangeAction(std::string_view action) { return action == "RANGE" || action == "DATE_RANGE"; }
bool IsOutsideRangeAction(std::string_view action) { return action == "NRANGE" || action == "NDATE_RANGE"; }

// Where dates keep a time of day, a date or date-time value names a period:
// "equal" is within it, "greater" after its end, "less" before its start, and
// a range runs from the start of its first bound to the end of its second.
// The column is cast to date_type. Nothing when the value names no period
// (the comparison is then the plain one).
std::optional<Expr> ComparePeriods(Nodes& nodes, std::string_view action, Expr plain, const FilterValue& value,
                                   std::string_view date_type) {
  if (IsRangeAction(action) || IsOutsideRangeAction(action)) {
    std::optional<std::pair<json::Any, json::Any>> bounds = Bounds(value);
    if (!bounds) return std::nullopt;
    std::optional<Period> from = PeriodOf(bounds->first);
    std::optional<Period> to = PeriodOf(bounds->second);
    if (!from || !to) return std::nullopt;
    Expr column = nodes.CastAs(plain, date_type);
    if (IsRangeAction(action)) {
      return nodes.And({nodes.Gte(column, from->first, from->kind), nodes.Lte(column, to->last, ValueKind::kTimestamp)});
    }
    return nodes.Or({nodes.Lt(column, from->first, from->kind), nodes.Gt(column, to->last, ValueKind::kTimestamp)});
  }
  const auto* any = std::get_if<json::Any>(&value);
  std::optional<Period> period = any ? PeriodOf(*any) : std::nullopt;
  if (!period) return std::nullopt;
  Expr column = nodes.CastAs(plain, date_type);
  if (action == "EQ" || action == "IN") return Within(nodes, column, *period);
  if (action == "NEQ" || action == "NIN") return OutsideOrNull(nodes, column, *period);
  if (action == "GT") return nodes.Gt(column, period->last, ValueKind::kTimestamp);
  if (action == "GTE") return nodes.Gte(column, period->first, period->kind);
  if (action == "LT") return nodes.Lt(column, period->first, period->kind);
  if (action == "LTE") return nodes.Lte(column, period->last, ValueKind::kTimestamp);
  return std::nullopt;
}

Expr EqualTo(Nodes& nodes, Expr column, json::Any value, ValueKind kind) {
  if (value.IsNull()) return nodes.IsNull(column);
  return nodes.Eq(column, std::move(value), kind);
}

Expr NotEqualTo(Nodes& nodes, Expr column, json::Any value, ValueKind kind) {
  if (value.IsNull()) return nodes.IsNotNull(column);
  return nodes.Or({nodes.Neq(column, std::move(value), kind), nodes.IsNull(column)});
}

// The comparisons of the column with the value; nothing for an unknown action.
std::optional<Expr> CompareColumn(Nodes& nodes, std::string_view action, Expr column, const FilterValue& value,
                                  ValueKind kind, const BuildOptions& options) {
  if (action == "EQ") return EqualTo(nodes, column, AsJson(value), kind);
  if (action == "NEQ") return NotEqualTo(nodes, column, AsJson(value), kind);
  if (action == "GT") return nodes.Gt(column, AsJson(value), kind);
  if (action == "GTE") return nodes.Gte(column, AsJson(value), kind);
  if (action == "LT") return nodes.Lt(column, AsJson(value), kind);
  if (action == "LTE") return nodes.Lte(column, AsJson(value), kind);
  if (action == "IN") return MakeInRule(nodes, column, value, kind, options);
  if (action == "NIN") return MakeNinExpr(nodes, column, value, kind);
  if (IsRangeAction(action)) return Between(nodes, column, value, kind);
  if (IsOutsideRangeAction(action)) return Outside(nodes, column, value, kind);
  return std::nullopt;
}

}  // namespace

Expr MakeFiltersDeep(Nodes& nodes, const Dialect& dialect, const std::vector<RuleFilter>& filters,
                     const BuildOptions& options) {
  return TreeCombiner(nodes, dialect).Combine(filters, options);
}

std::optional<Expr> MakeFilterExpr(Nodes& nodes, const Dialect& dialect, const RuleFilter& filter,
                                   const BuildOptions& options) {
  Expr plain = nodes.Ident(filter.table_name, filter.name);
  if (const LikeRule* like = FindLikeRule(filter.action)) {
    return MakeLikeExpr(nodes, *like, plain, filter.value, options);
  }
  if (dialect.values_name_periods) {
    if (std::optional<Expr> condition = ComparePeriods(nodes, filter.action, plain, filter.value, options.date_type)) {
      return condition;
    }
  }
  // A date value casts the column to a date and is written as one.
  if (IsValueDate(filter.value)) {
    return CompareColumn(nodes, filter.action, nodes.CastAs(plain, options.date_type), filter.value,
                         ValueKind::kDate, options);
  }
  return CompareColumn(nodes, filter.action, plain, filter.value, ValueKind::kPlain, options);
}

std::optional<Expr> MakeInExpr(Nodes& nodes, Expr column, const FilterValue& value, ValueKind kind) {
  InList list = SplitNulls(value);
  if (!list.usable) return std::nullopt;
  if (list.values.IsNull()) return nodes.IsNull(column);
  Expr in = nodes.In(column, std::move(list.values), kind);
  return list.has_null ? nodes.Or({in, nodes.IsNull(column)}) : in;
}

std::optional<Expr> MakeNinExpr(Nodes& nodes, Expr column, const FilterValue& value, ValueKind kind) {
  InList list = SplitNulls(value);
  if (!list.usable) return std::nullopt;
  if (list.values.IsNull()) return nodes.IsNotNull(column);
  Expr not_in = nodes.NotIn(column, std::move(list.values), kind);
  return list.has_null ? not_in : nodes.Or({not_in, nodes.IsNull(column)});
}

}  // namespace querybuilder
