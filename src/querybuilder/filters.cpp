#include "querybuilder/filters.hpp"

#include <array>
#include <string_view>

#include "querybuilder/values.hpp"

namespace querybuilder {
namespace {

bool IsOr(std::string_view logical) {
  return logical.size() == 2 && (logical[0] == 'o' || logical[0] == 'O') && (logical[1] == 'r' || logical[1] == 'R');
}

struct LikeRule {
  std::string_view action;
  Expr (*compare)(Expr, std::string);
  bool any_before;  // a leading "%"
  bool any_after;   // a trailing "%"
};

constexpr std::array kLikeRules{
    LikeRule{"LIKE", Like, true, true},           LikeRule{"NLIKE", NotLike, true, true},
    LikeRule{"LIKE_I", ILike, true, true},        LikeRule{"NLIKE_I", NotILike, true, true},
    LikeRule{"START_LIKE", Like, false, true},    LikeRule{"NSTART_LIKE", NotLike, false, true},
    LikeRule{"START_LIKE_I", ILike, false, true}, LikeRule{"NSTART_LIKE_I", NotILike, false, true},
    LikeRule{"END_LIKE", Like, true, false},      LikeRule{"NEND_LIKE", NotLike, true, false},
    LikeRule{"END_LIKE_I", ILike, true, false},   LikeRule{"NEND_LIKE_I", NotILike, true, false},
};

const LikeRule* FindLikeRule(std::string_view action) {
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

std::optional<Expr> Between(const Expr& column, const FilterValue& value) {
  std::optional<std::pair<json::Any, json::Any>> bounds = Bounds(value);
  if (!bounds) return std::nullopt;
  return And({Gte(column, std::move(bounds->first)), Lte(column, std::move(bounds->second))});
}

std::optional<Expr> Outside(const Expr& column, const FilterValue& value) {
  std::optional<std::pair<json::Any, json::Any>> bounds = Bounds(value);
  if (!bounds) return std::nullopt;
  return Or({Lt(column, std::move(bounds->first)), Gt(column, std::move(bounds->second))});
}

std::optional<Expr> MakeInRule(const Expr& column, const FilterValue& value, const BuildOptions& options) {
  if (!options.parse_date_expr.empty()) {
    if (IsValueDatetime(value)) return Eq(column, Tmpl(options.parse_date_expr, {Val(AsJson(value))}));
    if (auto datetimes = IsValueDateTimeArray(value)) {
      std::vector<Expr> parsed;
      for (std::string& text : *datetimes) parsed.push_back(Tmpl(options.parse_date_expr, {Val(std::move(text))}));
      return In(column, List(std::move(parsed)));
    }
  }
  return MakeInExpr(column, value);
}

// The value of an IN or NIN filter with its nulls set apart.
struct InList {
  std::optional<json::Any> values;  // none when the value held only nulls
  bool has_null = false;
};

// Nothing when the value cannot be used: a JSON list holding an invalid
// element, or another value that IsValidValue rejects.
std::optional<InList> SplitNulls(const FilterValue& value) {
  json::Any any = AsJson(value);
  if (any.IsNull()) return InList{.has_null = true};
  auto* array = std::get_if<json::Array>(&any.value);
  // Only a decoded JSON list has its nulls set apart; a list of strings is one value.
  if (array && std::holds_alternative<json::Any>(value)) {
    NullFiltered filtered = FilterNull(std::move(*array));
    if (!filtered.valid) return std::nullopt;
    if (filtered.had_null && filtered.values.empty()) return InList{.has_null = true};
    return InList{std::move(filtered.values), filtered.had_null};
  }
  if (!IsValidValue(value)) return std::nullopt;
  return InList{std::move(any)};
}

// One level of the tree being combined: an OR of AND-groups.
struct Level {
  const std::vector<RuleFilter>* filters;
  std::size_t next = 0;  // the filter whose condition comes next
  std::vector<Expr> or_groups;
  std::vector<Expr> and_group;

  // The previous filter's logical decides whether this condition opens a new OR branch.
  void Add(Expr condition) {
    if (next > 0 && IsOr((*filters)[next - 1].logical)) {
      or_groups.push_back(And(std::move(and_group)));
      and_group.clear();
    }
    // A branch holds at most the filters that remain: allocated once instead of growing.
    if (and_group.empty()) and_group.reserve(filters->size() - next);
    and_group.push_back(std::move(condition));
  }

  Expr Finish() {
    or_groups.push_back(And(std::move(and_group)));
    return Or(std::move(or_groups));
  }
};

// The text cast applies to the plain column, even where a date value would cast it to a date.
Expr MakeLikeExpr(const LikeRule& like, Expr plain, const FilterValue& value, const BuildOptions& options) {
  std::string pattern = DefaultText(value);
  if (like.any_before) pattern.insert(pattern.begin(), '%');
  if (like.any_after) pattern += '%';
  return like.compare(CastAs(std::move(plain), options.text_type), std::move(pattern));
}

Expr EqualTo(Expr column, json::Any value) {
  if (value.IsNull()) return IsNull(std::move(column));
  return Eq(std::move(column), std::move(value));
}

Expr NotEqualTo(Expr column, json::Any value) {
  if (value.IsNull()) return IsNotNull(std::move(column));
  return Or({Neq(column, std::move(value)), IsNull(column)});
}

// The comparisons of the column with the value; nothing for an unknown action.
std::optional<Expr> CompareColumn(std::string_view action, Expr column, const FilterValue& value,
                                  const BuildOptions& options) {
  if (action == "EQ") return EqualTo(std::move(column), AsJson(value));
  if (action == "NEQ") return NotEqualTo(std::move(column), AsJson(value));
  if (action == "GT") return Gt(std::move(column), AsJson(value));
  if (action == "GTE") return Gte(std::move(column), AsJson(value));
  if (action == "LT") return Lt(std::move(column), AsJson(value));
  if (action == "LTE") return Lte(std::move(column), AsJson(value));
  if (action == "IN") return MakeInRule(column, value, options);
  if (action == "NIN") return MakeNinExpr(column, value);
  if (action == "RANGE" || action == "DATE_RANGE") return Between(column, value);
  if (action == "NRANGE" || action == "NDATE_RANGE") return Outside(column, value);
  return std::nullopt;
}

}  // namespace

Expr MakeFiltersDeep(const std::vector<RuleFilter>& filters, const BuildOptions& options) {
  std::vector<Level> levels{{&filters}};
  for (;;) {
    Level& level = levels.back();
    if (level.next == level.filters->size()) {
      Expr condition = level.Finish();
      levels.pop_back();
      if (levels.empty()) return condition;
      // A sub-tree counts as a condition even when it adds nothing.
      levels.back().Add(std::move(condition));
      ++levels.back().next;
      continue;
    }
    const RuleFilter& filter = (*level.filters)[level.next];
    if (!filter.child.empty()) {
      levels.push_back({&filter.child});
      continue;
    }
    if (!filter.action.empty()) {
      if (std::optional<Expr> condition = MakeFilterExpr(filter, options)) level.Add(std::move(*condition));
    }
    ++level.next;
  }
}

std::optional<Expr> MakeFilterExpr(const RuleFilter& filter, const BuildOptions& options) {
  Expr plain = Ident(filter.table_name, filter.name);
  if (const LikeRule* like = FindLikeRule(filter.action)) {
    return MakeLikeExpr(*like, std::move(plain), filter.value, options);
  }
  Expr column = IsValueDate(filter.value) ? CastAs(std::move(plain), options.date_type) : std::move(plain);
  return CompareColumn(filter.action, std::move(column), filter.value, options);
}

std::optional<Expr> MakeInExpr(const Expr& column, const FilterValue& value) {
  std::optional<InList> list = SplitNulls(value);
  if (!list) return std::nullopt;
  if (!list->values) return IsNull(column);
  Expr in = In(column, std::move(*list->values));
  return list->has_null ? Or({std::move(in), IsNull(column)}) : in;
}

std::optional<Expr> MakeNinExpr(const Expr& column, const FilterValue& value) {
  std::optional<InList> list = SplitNulls(value);
  if (!list) return std::nullopt;
  if (!list->values) return IsNotNull(column);
  Expr not_in = NotIn(column, std::move(*list->values));
  return list->has_null ? not_in : Or({std::move(not_in), IsNull(column)});
}

}  // namespace querybuilder
