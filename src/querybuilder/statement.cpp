#include "querybuilder/statement.hpp"

#include <algorithm>

#include "core/abort.hpp"

namespace querybuilder {
namespace {

template <typename T>
Expr Make(T node) {
  return Expr(std::make_shared<const Expr::Node>(std::move(node)));
}

// Adds the parts of text split at every ".".
void AddSplit(IdentifierExpr& id, std::string_view text) {
  for (std::size_t start = 0;;) {
    std::size_t end = text.find('.', start);
    id.Add(text.substr(start, end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

std::string JoinDotted(std::initializer_list<std::string_view> pieces) {
  std::string joined;
  for (const std::string_view* piece = pieces.begin(); piece != pieces.end(); ++piece) {
    if (piece != pieces.begin()) joined += '.';
    joined += *piece;
  }
  return joined;
}

// Ident of the dotted path that the pieces form when joined with ".".
Expr DottedPath(std::initializer_list<std::string_view> pieces) {
  std::size_t count = 0;
  for (std::string_view piece : pieces) count += std::count(piece.begin(), piece.end(), '.') + 1;
  IdentifierExpr id;
  if (count == 2 || count == 3) {
    for (std::string_view piece : pieces) AddSplit(id, piece);
  } else if (pieces.size() == 1) {
    id.Add(*pieces.begin());
  } else {
    id.Add(JoinDotted(pieces));
  }
  return Make(std::move(id));
}

// The condition that adds nothing: an empty group.
bool IsEmpty(const Expr& condition) {
  const auto* group = std::get_if<GroupExpr>(&condition.node().v);
  return group && group->members.empty();
}

Expr Group(Logic logic, std::vector<Expr> conditions) {
  std::erase_if(conditions, [](const Expr& c) { return IsEmpty(c); });
  if (conditions.size() == 1) return std::move(conditions.front());
  return Make(GroupExpr{logic, std::move(conditions)});
}

Expr Compare(CompareOp op, Expr left, Expr right) { return Make(CompareExpr{op, std::move(left), std::move(right)}); }

// The operator Eq or Neq takes for a value: IS for null and booleans, IN for lists.
CompareOp EqualityOp(const json::Any& value, bool negated) {
  if (value.IsNull() || value.Get<bool>()) return negated ? CompareOp::kIsNot : CompareOp::kIs;
  if (value.Get<json::Array>()) return negated ? CompareOp::kNotIn : CompareOp::kIn;
  return negated ? CompareOp::kNeq : CompareOp::kEq;
}

// Every IS NULL shares one null value: nodes never change, and conditions
// on nullable columns are common enough to spare the allocations.
Expr NullValue() {
  static const Expr null = Val(nullptr);
  return null;
}

json::Any AsList(json::Any values) {
  if (values.Get<json::Array>()) return values;
  return json::Array{std::move(values)};
}

}  // namespace

void IdentifierExpr::Add(std::string_view part) {
  if (count_ == kMaxParts) throw core::Abort("querybuilder: an identifier has at most three parts");
  text_ += part;
  ends_[count_++] = static_cast<std::uint32_t>(text_.size());
}

Expr Ident(std::string_view dotted_path) { return DottedPath({dotted_path}); }
Expr Ident(std::string_view prefix, std::string_view name) { return DottedPath({prefix, name}); }

Expr IdentParts(std::initializer_list<std::string_view> parts) {
  IdentifierExpr id;
  for (std::string_view part : parts) id.Add(part);
  return Make(std::move(id));
}

Expr BacktickPath(std::string_view table_path, std::string_view column) {
  IdentifierExpr id(Quote::kBacktick);
  id.Add(table_path);
  id.Add(column);
  return Make(std::move(id));
}

Expr Val(json::Any value) { return Make(ValueExpr{std::move(value)}); }
Expr Lit(std::string text) { return Make(LiteralExpr{std::move(text)}); }
Expr Tmpl(std::string text, std::vector<Expr> args) { return Make(TemplateExpr{std::move(text), std::move(args)}); }
Expr Func(std::string name, std::vector<Expr> args) { return Make(CallExpr{std::move(name), std::move(args)}); }
Expr CastAs(Expr expr, std::string type) { return Make(CastExpr{std::move(expr), std::move(type)}); }
Expr As(Expr expr, std::string alias) { return Make(AliasExpr{std::move(expr), std::move(alias)}); }
Expr List(std::vector<Expr> items) { return Make(ListExpr{std::move(items)}); }
Expr SubSelect(Select select) { return Make(SelectExpr{std::make_shared<const Select>(std::move(select))}); }

Expr And(std::vector<Expr> conditions) { return Group(Logic::kAnd, std::move(conditions)); }
Expr Or(std::vector<Expr> conditions) { return Group(Logic::kOr, std::move(conditions)); }

Expr Eq(Expr column, json::Any value) {
  CompareOp op = EqualityOp(value, false);
  return Compare(op, std::move(column), Val(std::move(value)));
}
Expr Neq(Expr column, json::Any value) {
  CompareOp op = EqualityOp(value, true);
  return Compare(op, std::move(column), Val(std::move(value)));
}
Expr Eq(Expr column, Expr right) { return Compare(CompareOp::kEq, std::move(column), std::move(right)); }
Expr Gt(Expr column, json::Any value) { return Compare(CompareOp::kGt, std::move(column), Val(std::move(value))); }
Expr Gte(Expr column, json::Any value) { return Compare(CompareOp::kGte, std::move(column), Val(std::move(value))); }
Expr Lt(Expr column, json::Any value) { return Compare(CompareOp::kLt, std::move(column), Val(std::move(value))); }
Expr Lte(Expr column, json::Any value) { return Compare(CompareOp::kLte, std::move(column), Val(std::move(value))); }
Expr In(Expr column, json::Any values) {
  return Compare(CompareOp::kIn, std::move(column), Val(AsList(std::move(values))));
}
Expr In(Expr column, Expr list) { return Compare(CompareOp::kIn, std::move(column), std::move(list)); }
Expr NotIn(Expr column, json::Any values) {
  return Compare(CompareOp::kNotIn, std::move(column), Val(AsList(std::move(values))));
}
Expr IsNull(Expr column) { return Compare(CompareOp::kIs, std::move(column), NullValue()); }
Expr IsNotNull(Expr column) { return Compare(CompareOp::kIsNot, std::move(column), NullValue()); }
Expr Like(Expr column, std::string pattern) {
  return Compare(CompareOp::kLike, std::move(column), Val(std::move(pattern)));
}
Expr NotLike(Expr column, std::string pattern) {
  return Compare(CompareOp::kNotLike, std::move(column), Val(std::move(pattern)));
}
Expr ILike(Expr column, std::string pattern) {
  return Compare(CompareOp::kILike, std::move(column), Val(std::move(pattern)));
}
Expr NotILike(Expr column, std::string pattern) {
  return Compare(CompareOp::kNotILike, std::move(column), Val(std::move(pattern)));
}

void Select::AddWhere(Expr condition) {
  if (!IsEmpty(condition)) where.push_back(std::move(condition));
}

}  // namespace querybuilder
