#include "querybuilder/render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "querybuilder/values.hpp"

namespace querybuilder {
namespace {

core::Error EncodeError(const std::string& value_text) {
  return core::NewError("querybuilder encode failed: Unable to encode value " + value_text);
}

bool IsPlainName(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (name.empty() || !letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::string_view JoinText(JoinKind kind) {
  switch (kind) {
    case JoinKind::kInner: return "INNER JOIN";
    case JoinKind::kLeft: return "LEFT JOIN";
    case JoinKind::kRight: return "RIGHT JOIN";
    case JoinKind::kFull: return "FULL JOIN";
    case JoinKind::kLeftOuter: return "LEFT OUTER JOIN";
    case JoinKind::kRightOuter: return "RIGHT OUTER JOIN";
    case JoinKind::kFullOuter: return "FULL OUTER JOIN";
  }
  return "LEFT JOIN";
}

std::string_view OperatorText(CompareOp op) {
  switch (op) {
    case CompareOp::kEq: return "=";
    case CompareOp::kNeq: return "!=";
    case CompareOp::kGt: return ">";
    case CompareOp::kGte: return ">=";
    case CompareOp::kLt: return "<";
    case CompareOp::kLte: return "<=";
    case CompareOp::kIn: return "IN";
    case CompareOp::kNotIn: return "NOT IN";
    case CompareOp::kIs: return "IS";
    case CompareOp::kIsNot: return "IS NOT";
    case CompareOp::kLike: return "LIKE";
    case CompareOp::kNotLike: return "NOT LIKE";
    case CompareOp::kILike: return "ILIKE";
    case CompareOp::kNotILike: return "NOT ILIKE";
  }
  return "=";
}

bool IsBooleanValue(const Expr& expr) {
  const auto* value = std::get_if<ValueExpr>(&expr.node().v);
  return value && value->value.Get<bool>();
}

// Writes a statement without recursion: the work list holds what is still to
// be written, last piece first, so trees of any depth take no stack.
class Writer {
 public:
  explicit Writer(const Dialect& dialect) : dialect_(dialect) {}

  core::Result<std::string> Run(const Select& select) {
    pending_.emplace_back(&select);
    while (!pending_.empty()) {
      Item item = std::move(pending_.back());
      pending_.pop_back();
      if (core::Error err = std::visit([this](const auto& piece) { return Step(piece); }, item)) return err;
    }
    return std::move(out_);
  }

 private:
  // Text made while writing (quoted names, numbers).
  struct Owned {
    explicit Owned(std::string t) : text(std::move(t)) {}
    std::string text;
  };
  // Text that lives in the statement or the program, a node, a value or a statement still to write.
  using Item = std::variant<std::string_view, Owned, const Expr*, const json::Any*, const Select*>;

  // The pieces of one node, in the order they are written.
  struct Parts {
    std::vector<Item> items;
    Parts& Add(Item item) {
      items.push_back(std::move(item));
      return *this;
    }
    Parts& Joined(const std::vector<Expr>& exprs, std::string_view separator) {
      for (std::size_t i = 0; i < exprs.size(); ++i) {
        if (i > 0) Add(separator);
        Add(&exprs[i]);
      }
      return *this;
    }
  };

  core::Error Push(Parts parts) {
    pending_.insert(pending_.end(), std::make_move_iterator(parts.items.rbegin()),
                    std::make_move_iterator(parts.items.rend()));
    return {};
  }

  core::Result<std::string> Quoted(std::string_view name, Quote quote = Quote::kDouble) const {
    const char mark = quote == Quote::kDouble ? '"' : '`';
    std::string out(1, mark);
    for (char c : name) {
      if (c == mark) {
        if (quote == Quote::kBacktick || dialect_.refuses_quote_in_names) {
          return core::Errorf("querybuilder: the name {} holds the character {}, which the {} dialect cannot write",
                              name, mark, dialect_.name);
        }
        out += mark;
      }
      out += c;
    }
    return out + mark;
  }

  core::Error Step(std::string_view text) {
    out_ += text;
    return {};
  }
  core::Error Step(const Owned& text) {
    out_ += text.text;
    return {};
  }
  core::Error Step(const Expr* expr) {
    return std::visit([this](const auto& node) { return Write(node); }, expr->node().v);
  }
  core::Error Step(const json::Any* value);
  core::Error Step(const Select* select);

  core::Error Write(const IdentifierExpr& id);
  core::Error Write(const ValueExpr& value) { return Step(&value.value); }
  core::Error Write(const LiteralExpr& literal) { return Step(std::string_view(literal.text)); }
  core::Error Write(const TemplateExpr& tmpl);
  core::Error Write(const CallExpr& call);
  core::Error Write(const CastExpr& cast) {
    return Push(Parts().Add("CAST(").Add(&cast.expr).Add(" AS ").Add(cast.type).Add(")"));
  }
  core::Error Write(const AliasExpr& alias);
  core::Error Write(const CompareExpr& compare);
  core::Error Write(const GroupExpr& group) {
    Parts parts;
    AddGroup(parts, group.logic, group.members);
    return Push(std::move(parts));
  }
  core::Error Write(const ListExpr& list) { return Push(Parts().Add("(").Joined(list.items, ", ").Add(")")); }
  core::Error Write(const SelectExpr& select) { return Step(select.select.get()); }

  static void AddGroup(Parts& parts, Logic logic, const std::vector<Expr>& members) {
    if (members.size() == 1) {
      parts.Add(&members.front());
    } else if (members.size() > 1) {
      parts.Add("(").Joined(members, logic == Logic::kAnd ? " AND " : " OR ").Add(")");
    }
  }
  core::Error AddSource(Parts& parts, const Expr& table, const std::string& alias);
  void AddPaging(Parts& parts, const Select& select);

  const Dialect& dialect_;
  std::string out_;
  std::vector<Item> pending_;
};

core::Error Writer::Step(const json::Any* value) {
  if (value->IsNull()) return Step(std::string_view("NULL"));
  if (const bool* b = value->Get<bool>()) {
    if (dialect_.has_boolean) return Step(std::string_view(*b ? "TRUE" : "FALSE"));
    return Step(std::string_view(*b ? "1" : "0"));
  }
  if (const double* number = value->Get<double>()) {
    std::optional<std::string> text = SqlNumber(*number);
    if (!text) return EncodeError(DefaultText(*value));
    return Step(Owned(std::move(*text)));
  }
  if (const std::string* s = value->Get<std::string>()) {
    out_ += '\'';
    for (char c : *s) {
      if (c == '\'') out_ += '\'';
      out_ += c;
    }
    out_ += '\'';
    return {};
  }
  if (const json::Array* list = value->Get<json::Array>()) {
    Parts parts;
    parts.Add("(");
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) parts.Add(", ");
      parts.Add(&(*list)[i]);
    }
    return Push(parts.Add(")"));
  }
  return EncodeError(DefaultText(*value));
}

core::Error Writer::Step(const Select* select) {
  Parts parts;
  parts.Add("SELECT ");
  if (select->columns.empty()) {
    parts.Add("*");
  } else {
    parts.Joined(select->columns, ", ");
  }
  int derived_tables = 0;
  for (std::size_t i = 0; i < select->from.size(); ++i) {
    const Source& source = select->from[i];
    parts.Add(i == 0 ? " FROM " : ", ");
    std::string alias = source.alias;
    if (alias.empty() && std::holds_alternative<SelectExpr>(source.table.node().v)) {
      alias = fmt::format("t{}", ++derived_tables);
    }
    if (core::Error err = AddSource(parts, source.table, alias)) return err;
  }
  for (const Join& join : select->joins) {
    parts.Add(" ").Add(JoinText(join.kind)).Add(" ");
    if (core::Error err = AddSource(parts, join.source.table, join.source.alias)) return err;
    parts.Add(" ON ").Add(&join.on);
  }
  if (!select->where.empty()) {
    parts.Add(" WHERE ");
    AddGroup(parts, Logic::kAnd, select->where);
  }
  if (!select->group_by.empty()) parts.Add(" GROUP BY ").Joined(select->group_by, ", ");
  for (std::size_t i = 0; i < select->order_by.size(); ++i) {
    const OrderKey& key = select->order_by[i];
    parts.Add(i == 0 ? " ORDER BY " : ", ").Add(&key.key).Add(key.ascending ? " ASC" : " DESC");
  }
  AddPaging(parts, *select);
  return Push(std::move(parts));
}

core::Error Writer::AddSource(Parts& parts, const Expr& table, const std::string& alias) {
  if (const auto* derived = std::get_if<SelectExpr>(&table.node().v)) {
    parts.Add("(").Add(derived->select.get()).Add(")");
  } else {
    parts.Add(&table);
  }
  if (alias.empty()) return {};
  core::Result<std::string> name = Quoted(alias);
  if (!name) return name.error();
  parts.Add(Owned((dialect_.as_before_source_alias ? " AS " : " ") + *name));
  return {};
}

void Writer::AddPaging(Parts& parts, const Select& select) {
  switch (dialect_.paging) {
    case Paging::kLimitOffset:
      if (select.limit != 0) parts.Add(Owned(fmt::format(" LIMIT {}", select.limit)));
      if (select.offset != 0) parts.Add(Owned(fmt::format(" OFFSET {}", select.offset)));
      break;
    case Paging::kOffsetFetch:
      if (select.offset != 0) parts.Add(Owned(fmt::format(" OFFSET {} ROWS", select.offset)));
      if (select.limit != 0) parts.Add(Owned(fmt::format(" FETCH NEXT {} ROWS ONLY", select.limit)));
      break;
  }
}

core::Error Writer::Write(const IdentifierExpr& id) {
  std::string text;
  for (std::size_t i = 0; i < id.parts.size(); ++i) {
    const std::string& part = id.parts[i];
    if (part.empty()) continue;
    if (!text.empty()) text += '.';
    if (part == "*" && i + 1 == id.parts.size()) {
      text += '*';
      continue;
    }
    core::Result<std::string> name = Quoted(part, id.quote);
    if (!name) return name.error();
    text += *name;
  }
  if (text.empty()) return core::NewError("querybuilder: an identifier is empty");
  out_ += text;
  return {};
}

core::Error Writer::Write(const TemplateExpr& tmpl) {
  std::string_view text = tmpl.text;
  Parts parts;
  for (const Expr& arg : tmpl.args) {
    std::size_t mark = text.find('?');
    if (mark == std::string_view::npos) break;
    parts.Add(text.substr(0, mark)).Add(&arg);
    text.remove_prefix(mark + 1);
  }
  return Push(parts.Add(text));
}

core::Error Writer::Write(const CallExpr& call) {
  // Function names come from requests: only a plain word may reach the statement.
  if (!IsPlainName(call.name)) return core::Errorf("querybuilder: the function name {} is not a plain name", call.name);
  return Push(Parts().Add(call.name).Add("(").Joined(call.args, ", ").Add(")"));
}

core::Error Writer::Write(const AliasExpr& alias) {
  if (alias.alias.empty()) return core::NewError("querybuilder: an identifier is empty");
  core::Result<std::string> name = Quoted(alias.alias);
  if (!name) return name.error();
  return Push(Parts().Add(&alias.expr).Add(Owned(" AS " + *name)));
}

core::Error Writer::Write(const CompareExpr& compare) {
  const bool ilike = compare.op == CompareOp::kILike || compare.op == CompareOp::kNotILike;
  if (ilike && !dialect_.has_ilike) {
    std::string_view op = compare.op == CompareOp::kILike ? " LIKE " : " NOT LIKE ";
    return Push(Parts().Add("(UPPER(").Add(&compare.left).Add(")").Add(op).Add("UPPER(").Add(&compare.right).Add("))"));
  }
  std::string_view op = OperatorText(compare.op);
  // Without a boolean type, IS TRUE becomes = 1 (the value itself is written as 1 or 0).
  if (!dialect_.has_boolean && IsBooleanValue(compare.right)) {
    if (compare.op == CompareOp::kIs) op = "=";
    if (compare.op == CompareOp::kIsNot) op = "!=";
  }
  return Push(Parts().Add("(").Add(&compare.left).Add(" ").Add(op).Add(" ").Add(&compare.right).Add(")"));
}

}  // namespace

core::Result<std::string> ToSQL(const Statement& statement) { return Writer(*statement.dialect).Run(statement.select); }

}  // namespace querybuilder
