#include "querybuilder/statement.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/abort.hpp"

namespace querybuilder {
namespace {

static_assert(std::is_trivially_destructible_v<Expr::Node>);
static_assert(std::is_trivially_copyable_v<Expr>);

// The condition that adds nothing: an empty group.
bool IsEmpty(const Expr& condition) {
  const auto* group = std::get_if<GroupExpr>(&condition.node().v);
  return group && group->members.empty();
}

// The operator Eq or Neq takes for a value: IS for null and booleans, IN for lists.
CompareOp EqualityOp(const json::Any& value, bool negated) {
  if (value.IsNull() || value.Get<bool>()) return negated ? CompareOp::kIsNot : CompareOp::kIs;
  if (value.Get<json::Array>()) return negated ? CompareOp::kNotIn : CompareOp::kIn;
  return negated ? CompareOp::kNeq : CompareOp::kEq;
}

json::Any AsList(json::Any values) {
  if (values.Get<json::Array>()) return values;
  return json::Array{std::move(values)};
}

// Null, booleans and numbers hold no memory of their own.
bool OwnsMemory(const json::Any& value) {
  return value.Get<std::string>() || value.Get<json::Array>() || value.Get<json::Object>();
}

}  // namespace

Nodes::Nodes() : memory_(first_block_, sizeof first_block_) {}

Nodes::~Nodes() {
  for (json::Any* value : owning_values_) value->~Any();
}

template <typename T>
Expr Nodes::Make(T node) {
  void* memory = memory_.allocate(sizeof(Expr::Node), alignof(Expr::Node));
  return Expr(new (memory) Expr::Node{std::move(node)});
}

std::string_view Nodes::Copy(std::string_view text) {
  if (text.empty()) return {};
  char* copy = static_cast<char*>(memory_.allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

std::span<const Expr> Nodes::Copy(std::span<const Expr> exprs) {
  if (exprs.empty()) return {};
  void* memory = memory_.allocate(exprs.size_bytes(), alignof(Expr));
  Expr* copy = std::uninitialized_copy(exprs.begin(), exprs.end(), static_cast<Expr*>(memory));
  return {copy - exprs.size(), exprs.size()};
}

Expr Nodes::Identifier(Quote quote, std::span<const std::string_view> parts) {
  if (parts.size() > IdentifierExpr::kMaxParts)
    throw core::Abort("querybuilder: an identifier has at most three parts");
  IdentifierExpr id{.count = static_cast<std::uint8_t>(parts.size()), .quote = quote};
  std::size_t size = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) id.ends[i] = static_cast<std::uint32_t>(size += parts[i].size());
  if (size > 0) {
    char* text = static_cast<char*>(memory_.allocate(size, 1));
    id.text = {text, size};
    for (std::string_view part : parts) text = std::copy(part.begin(), part.end(), text);
  }
  return Make(id);
}

// Ident of the dotted path that the pieces form when joined with ".".
Expr Nodes::DottedPath(std::initializer_list<std::string_view> pieces) {
  // The parts between the dots; counting stops past the most a name can have.
  std::array<std::string_view, IdentifierExpr::kMaxParts> parts;
  std::size_t count = 0;
  for (std::string_view piece : pieces) {
    for (std::size_t start = 0; count <= IdentifierExpr::kMaxParts;) {
      const std::size_t end = piece.find('.', start);
      if (count < IdentifierExpr::kMaxParts) parts[count] = piece.substr(start, end - start);
      ++count;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  if (count == 2 || count == 3) return Identifier(Quote::kDouble, std::span(parts.data(), count));
  if (pieces.size() == 1) return Identifier(Quote::kDouble, std::span(pieces.begin(), 1));
  // One name holding the dots: the pieces joined into one part.
  std::size_t size = pieces.size() - 1;
  for (std::string_view piece : pieces) size += piece.size();
  char* text = static_cast<char*>(memory_.allocate(size, 1));
  char* end = text;
  for (const std::string_view* piece = pieces.begin(); piece != pieces.end(); ++piece) {
    if (piece != pieces.begin()) *end++ = '.';
    end = std::copy(piece->begin(), piece->end(), end);
  }
  return Make(IdentifierExpr{.text = {text, size}, .ends = {static_cast<std::uint32_t>(size)}, .count = 1});
}

Expr Nodes::Group(Logic logic, std::span<const Expr> conditions) {
  if (conditions.empty()) return Make(GroupExpr{logic, {}});
  auto* members = static_cast<Expr*>(memory_.allocate(conditions.size_bytes(), alignof(Expr)));
  const auto kept = static_cast<std::size_t>(
      std::copy_if(conditions.begin(), conditions.end(), members, [](const Expr& c) { return !IsEmpty(c); }) -
      members);
  if (kept == 1) return members[0];
  return Make(GroupExpr{logic, std::span<const Expr>(members, kept)});
}

Expr Nodes::Compare(CompareOp op, Expr left, Expr right) { return Make(CompareExpr{op, left, right}); }

Expr Nodes::Ident(std::string_view dotted_path) { return DottedPath({dotted_path}); }
Expr Nodes::Ident(std::string_view prefix, std::string_view name) { return DottedPath({prefix, name}); }

Expr Nodes::IdentParts(std::initializer_list<std::string_view> parts) {
  return Identifier(Quote::kDouble, std::span(parts.begin(), parts.size()));
}

Expr Nodes::BacktickPath(std::string_view table_path, std::string_view column) {
  const std::array parts{table_path, column};
  return Identifier(Quote::kBacktick, parts);
}

Expr Nodes::Val(json::Any value, ValueKind kind) {
  void* memory = memory_.allocate(sizeof(json::Any), alignof(json::Any));
  auto* kept = new (memory) json::Any(std::move(value));
  if (OwnsMemory(*kept)) owning_values_.push_back(kept);
  return Make(ValueExpr{kept, kind});
}

Expr Nodes::Lit(std::string_view text) { return Make(LiteralExpr{Copy(text)}); }
Expr Nodes::Tmpl(std::string_view text, std::span<const Expr> args) {
  return Make(TemplateExpr{Copy(text), Copy(args)});
}
Expr Nodes::Func(std::string_view name, std::span<const Expr> args) { return Make(CallExpr{Copy(name), Copy(args)}); }
Expr Nodes::CastAs(Expr expr, std::string_view type) { return Make(CastExpr{expr, Copy(type)}); }
Expr Nodes::As(Expr expr, std::string_view alias) { return Make(AliasExpr{expr, Copy(alias)}); }
Expr Nodes::List(std::span<const Expr> items) { return Make(ListExpr{Copy(items)}); }
Expr Nodes::SubSelect(Select select) { return Make(SelectExpr{&selects_.emplace_back(std::move(select))}); }

Expr Nodes::And(std::span<const Expr> conditions) { return Group(Logic::kAnd, conditions); }
Expr Nodes::Or(std::span<const Expr> conditions) { return Group(Logic::kOr, conditions); }

Expr Nodes::Eq(Expr column, json::Any value, ValueKind kind) {
  const CompareOp op = EqualityOp(value, false);
  return Compare(op, column, Val(std::move(value), kind));
}
Expr Nodes::Neq(Expr column, json::Any value, ValueKind kind) {
  const CompareOp op = EqualityOp(value, true);
  return Compare(op, column, Val(std::move(value), kind));
}
Expr Nodes::Eq(Expr column, Expr right) { return Compare(CompareOp::kEq, column, right); }
Expr Nodes::Gt(Expr column, json::Any value, ValueKind kind) {
  return Compare(CompareOp::kGt, column, Val(std::move(value), kind));
}
Expr Nodes::Gte(Expr column, json::Any value, ValueKind kind) {
  return Compare(CompareOp::kGte, column, Val(std::move(value), kind));
}
Expr Nodes::Lt(Expr column, json::Any value, ValueKind kind) {
  return Compare(CompareOp::kLt, column, Val(std::move(value), kind));
}
Expr Nodes::Lte(Expr column, json::Any value, ValueKind kind) {
  return Compare(CompareOp::kLte, column, Val(std::move(value), kind));
}
Expr Nodes::In(Expr column, json::Any values, ValueKind kind) {
  return Compare(CompareOp::kIn, column, Val(AsList(std::move(values)), kind));
}
Expr Nodes::In(Expr column, Expr list) { return Compare(CompareOp::kIn, column, list); }
Expr Nodes::NotIn(Expr column, json::Any values, ValueKind kind) {
  return Compare(CompareOp::kNotIn, column, Val(AsList(std::move(values)), kind));
}
Expr Nodes::IsNull(Expr column) { return Compare(CompareOp::kIs, column, Val(nullptr)); }
Expr Nodes::IsNotNull(Expr column) { return Compare(CompareOp::kIsNot, column, Val(nullptr)); }
Expr Nodes::Like(Expr column, std::string pattern) {
  return Compare(CompareOp::kLike, column, Val(std::move(pattern)));
}
Expr Nodes::NotLike(Expr column, std::string pattern) {
  return Compare(CompareOp::kNotLike, column, Val(std::move(pattern)));
}
Expr Nodes::ILike(Expr column, std::string pattern) {
  return Compare(CompareOp::kILike, column, Val(std::move(pattern)));
}
Expr Nodes::NotILike(Expr column, std::string pattern) {
  return Compare(CompareOp::kNotILike, column, Val(std::move(pattern)));
}

void Select::AddWhere(Expr condition) {
  if (!IsEmpty(condition)) where.push_back(condition);
}

}  // namespace querybuilder
