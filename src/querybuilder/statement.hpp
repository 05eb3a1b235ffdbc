#pragma once
// The statement model: immutable expression nodes shared by reference and a
// SELECT with its clauses, bound to a dialect. Building never renders; the
// text, and any failure to write a name or value, comes from ToSQL (render.hpp).

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/any.hpp"
#include "querybuilder/dialect.hpp"

namespace querybuilder {

struct Select;

class Expr {
 public:
  struct Node;
  explicit Expr(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const Node& node() const { return *node_; }

 private:
  std::shared_ptr<const Node> node_;
};

enum class Quote : std::uint8_t { kDouble, kBacktick };

// Parts joined with "."; empty parts are left out, a last part "*" is a bare star.
// A name has at most a schema, a table and a column: the parts are kept one
// after another in one text rather than a vector of strings, which keeps the
// node one small allocation (statements have a thousand nodes and more).
class IdentifierExpr {
 public:
  static constexpr std::size_t kMaxParts = 3;

  explicit IdentifierExpr(Quote quote = Quote::kDouble) : quote_(quote) {}
  // Throws core::Abort beyond kMaxParts (a caller's bug).
  void Add(std::string_view part);

  std::size_t size() const { return count_; }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  Quote quote() const { return quote_; }

 private:
  std::string text_;
  std::array<std::uint32_t, kMaxParts> ends_{};  // where each part ends in text_
  std::uint8_t count_ = 0;
  Quote quote_;
};
// A value written inline.
struct ValueExpr {
  json::Any value;
};
// Trusted SQL text written unchanged.
struct LiteralExpr {
  std::string text;
};
// Each "?" of the text is replaced, in order, by the next argument.
struct TemplateExpr {
  std::string text;
  std::vector<Expr> args;
};
struct CallExpr {
  std::string name;
  std::vector<Expr> args;
};
struct CastExpr {
  Expr expr;
  std::string type;
};
struct AliasExpr {
  Expr expr;
  std::string alias;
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
  std::vector<Expr> members;
};
// "(a, b, ...)"
struct ListExpr {
  std::vector<Expr> items;
};
// A statement used as an expression; written without parentheses of its own.
struct SelectExpr {
  std::shared_ptr<const Select> select;
};

struct Expr::Node {
  std::variant<IdentifierExpr, ValueExpr, LiteralExpr, TemplateExpr, CallExpr, CastExpr, AliasExpr, CompareExpr,
               GroupExpr, ListExpr, SelectExpr>
      v;
};

// A dotted path: two parts are table and column, three schema, table and
// column, any other count one column name holding the dots.
Expr Ident(std::string_view dotted_path);
// Ident(prefix + "." + name), without building that text.
Expr Ident(std::string_view prefix, std::string_view name);
// One to three parts, each kept whole.
Expr IdentParts(std::initializer_list<std::string_view> parts);
// `table path`.`column`, each kept whole.
Expr BacktickPath(std::string_view table_path, std::string_view column);
Expr Val(json::Any value);
Expr Lit(std::string text);
Expr Tmpl(std::string text, std::vector<Expr> args);
Expr Func(std::string name, std::vector<Expr> args);
Expr CastAs(Expr expr, std::string type);
Expr As(Expr expr, std::string alias);
Expr List(std::vector<Expr> items);
Expr SubSelect(Select select);

// AND/OR of the conditions, leaving out those that add nothing; a single
// remaining condition stands for the group.
Expr And(std::vector<Expr> conditions);
Expr Or(std::vector<Expr> conditions);

// Comparisons of a column expression. Eq and Neq look at the value: null gives
// IS (NOT) NULL, a boolean IS (NOT) TRUE/FALSE, a list IN / NOT IN.
Expr Eq(Expr column, json::Any value);
Expr Neq(Expr column, json::Any value);
Expr Eq(Expr column, Expr right);
Expr Gt(Expr column, json::Any value);
Expr Gte(Expr column, json::Any value);
Expr Lt(Expr column, json::Any value);
Expr Lte(Expr column, json::Any value);
// A list value is the IN list; any other value a list of one.
Expr In(Expr column, json::Any values);
Expr In(Expr column, Expr list);
Expr NotIn(Expr column, json::Any values);
Expr IsNull(Expr column);
Expr IsNotNull(Expr column);
Expr Like(Expr column, std::string pattern);
Expr NotLike(Expr column, std::string pattern);
Expr ILike(Expr column, std::string pattern);
Expr NotILike(Expr column, std::string pattern);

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

struct Statement {
  const Dialect* dialect;
  Select select;
};

}  // namespace querybuilder
