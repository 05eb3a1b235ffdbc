#pragma once
// The statement model: immutable expression nodes, all made by and held in the
// statement's Nodes, and a SELECT with its clauses, bound to a dialect.
// Building never renders; the text, and any failure to write a name or value,
// comes from ToSQL (render.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/any.hpp"
#include "querybuilder/dialect.hpp"

namespace querybuilder {

struct Select;

// A handle on an immutable node: copying it copies a pointer. It stays valid
// as long as the Nodes that made it.
class Expr {
 public:
  struct Node;
  const Node& node() const { return *node_; }

 private:
  friend class Nodes;
  explicit Expr(const Node* node) : node_(node) {}
  const Node* node_;
};

enum class Quote : std::uint8_t { kDouble, kBacktick };

// Parts joined with "."; empty parts are left out, a last part "*" is a bare star.
// A name has at most a schema, a table and a column, kept one after another in one text.
struct IdentifierExpr {
  static constexpr std::size_t kMaxParts = 3;

  std::string_view text;
  std::array<std::uint32_t, kMaxParts> ends{};  // where each part ends in text
  std::uint8_t count = 0;
  Quote quote = Quote::kDouble;

  std::size_t size() const { return count; }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return text.substr(begin, ends[i] - begin);
  }
};
// How a value is meant: a date is a YYYY-MM-DD text, or a list of them,
// compared with a column cast to a date; a timestamp a YYYY-MM-DD HH:MM:SS[.f] text.
enum class ValueKind : std::uint8_t { kPlain, kDate, kTimestamp };
// A value written inline.
struct ValueExpr {
  const json::Any* value;
  ValueKind kind = ValueKind::kPlain;
};
// Trusted SQL text written unchanged.
struct LiteralExpr {
  std::string_view text;
};
// Each "?" of the text is replaced, in order, by the next argument.
struct TemplateExpr {
  std::string_view text;
  std::span<const Expr> args;
};
struct CallExpr {
  std::string_view name;
  std::span<const Expr> args;
};
struct CastExpr {
  Expr expr;
  std::string_view type;
};
struct AliasExpr {
  Expr expr;
  std::string_view alias;
};
enum class CompareOp { kEq, kNeq, kGt, kGte, kLt, kLte, kIn, kNotIn, kIs, kIsNot, kLike, kNotLike, kILike, kNotILike };
struct CompareExpr {
  CompareOp op;
  Expr left;
  Expr right;
};
enum class Logic { kAnd, kOr };
// Two or more conditions, or none (the condition that adds nothing).
struct GroupExpr {
  Logic logic;
  std::span<const Expr> members;
};
// "(a, b, ...)"
struct ListExpr {
  std::span<const Expr> items;
};
// A statement used as an expression; written without parentheses of its own.
struct SelectExpr {
  const Select* select;
};

// Every alternative is trivially destructible: the nodes' memory is released
// all at once with the Nodes that hold them, without visiting each node.
struct Expr::Node {
  std::variant<IdentifierExpr, ValueExpr, LiteralExpr, TemplateExpr, CallExpr, CastExpr, AliasExpr, CompareExpr,
               GroupExpr, ListExpr, SelectExpr>
      v;
};

enum class JoinKind { kInner, kLeft, kRight, kFull, kLeftOuter, kRightOuter, kFullOuter };

// A FROM or JOIN source: a table identifier, a derived table (SubSelect) or literal text.
struct Source {
  Expr table;
  std::string alias;  // empty: none, except that derived tables in FROM are named t1, t2, ... in order
};

struct Join {
  JoinKind kind;
  Source source;
  Expr on;
};

struct OrderKey {
  Expr key;
  bool ascending = true;
};

struct Select {
  std::vector<Expr> columns;  // empty: *
  std::vector<Source> from;
  std::vector<Join> joins;
  std::vector<Expr> where;  // joined with AND
  std::vector<Expr> group_by;
  std::vector<OrderKey> order_by;
  std::int64_t limit = 0;   // 0: no limit
  std::int64_t offset = 0;  // 0: no offset

  // ANDs a condition to the WHERE clause; a condition that adds nothing is left out.
  void AddWhere(Expr condition);
};

// Makes the nodes of one statement and holds them, with their texts, lists,
// values and sub-statements, until it goes. A statement of a large rule group
// has a thousand nodes and more: they are carved out of a few blocks of memory
// instead of being allocated one by one.
class Nodes {
 public:
  Nodes();
  ~Nodes();
  Nodes(const Nodes&) = delete;
  Nodes& operator=(const Nodes&) = delete;

  // A dotted path: two parts are table and column, three schema, table and
  // column, any other count one column name holding the dots.
  Expr Ident(std::string_view dotted_path);
  // Ident(prefix + "." + name), without building that text.
  Expr Ident(std::string_view prefix, std::string_view name);
  // One to three parts, each kept whole.
  Expr IdentParts(std::initializer_list<std::string_view> parts);
  // `table path`.`column`, each kept whole.
  Expr BacktickPath(std::string_view table_path, std::string_view column);
  Expr Val(json::Any value, ValueKind kind = ValueKind::kPlain);
  Expr Lit(std::string_view text);
  Expr Tmpl(std::string_view text, std::span<const Expr> args);
  Expr Tmpl(std::string_view text, std::initializer_list<Expr> args) { return Tmpl(text, Span(args)); }
  Expr Func(std::string_view name, std::span<const Expr> args);
  Expr Func(std::string_view name, std::initializer_list<Expr> args) { return Func(name, Span(args)); }
  Expr CastAs(Expr expr, std::string_view type);
  Expr As(Expr expr, std::string_view alias);
  Expr List(std::span<const Expr> items);
  Expr List(std::initializer_list<Expr> items) { return List(Span(items)); }
  Expr SubSelect(Select select);

  // AND/OR of the conditions, leaving out those that add nothing; a single
  // remaining condition stands for the group.
  Expr And(std::span<const Expr> conditions);
  Expr And(std::initializer_list<Expr> conditions) { return And(Span(conditions)); }
  Expr Or(std::span<const Expr> conditions);
  Expr Or(std::initializer_list<Expr> conditions) { return Or(Span(conditions)); }

  // Comparisons of a column expression. Eq and Neq look at the value: null gives
  // IS (NOT) NULL, a boolean IS (NOT) TRUE/FALSE, a list IN / NOT IN.
  Expr Eq(Expr column, json::Any value, ValueKind kind = ValueKind::kPlain);
  Expr Neq(Expr column, json::Any value, ValueKind kind = ValueKind::kPlain);
  Expr Eq(Expr column, Expr right);
  Expr Gt(Expr column, json::Any value, ValueKind kind = ValueKind::kPlain);
  Expr Gte(Expr column, json::Any value, ValueKind kind = ValueKind::kPlain);
  Expr Lt(Expr column, json::Any value, ValueKind kind = ValueKind::kPlain);
  Expr Lte(Expr column, json::Any value, ValueKind kind = ValueKind::kPlain);
  // A list value is the IN list; any other value a list of one.
  Expr In(Expr column, json::Any values, ValueKind kind = ValueKind::kPlain);
  Expr In(Expr column, Expr list);
  Expr NotIn(Expr column, json::Any values, ValueKind kind = ValueKind::kPlain);
  Expr IsNull(Expr column);
  Expr IsNotNull(Expr column);
  Expr Like(Expr column, std::string pattern);
  Expr NotLike(Expr column, std::string pattern);
  Expr ILike(Expr column, std::string pattern);
  Expr NotILike(Expr column, std::string pattern);

 private:
  static std::span<const Expr> Span(std::initializer_list<Expr> list) { return {list.begin(), list.size()}; }

  template <typename T>
  Expr Make(T node);
  Expr Identifier(Quote quote, std::span<const std::string_view> parts);
  Expr DottedPath(std::initializer_list<std::string_view> pieces);
  Expr Group(Logic logic, std::span<const Expr> conditions);
  Expr Compare(CompareOp op, Expr left, Expr right);
  std::string_view Copy(std::string_view text);
  std::span<const Expr> Copy(std::span<const Expr> exprs);

  // Room for a statement of a few rules without asking for more memory.
  alignas(std::max_align_t) std::byte first_block_[8192];
  std::pmr::monotonic_buffer_resource memory_;
  // Values that own memory of their own, destroyed with the nodes.
  std::vector<json::Any*> owning_values_;
  std::deque<Select> selects_;
};

struct Statement {
  const Dialect* dialect;
  std::unique_ptr<Nodes> nodes;  // what the select's expressions point into
  Select select;
};

}  // namespace querybuilder
