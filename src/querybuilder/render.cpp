#include "querybuilder/render.hpp"

#include <algorithm>
#include <charconv>
#include <type_traits>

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

// The join with the blanks around it.
std::string_view JoinText(JoinKind kind) {
  switch (kind) {
    case JoinKind::kInner: return " INNER JOIN ";
    case JoinKind::kLeft: return " LEFT JOIN ";
    case JoinKind::kRight: return " RIGHT JOIN ";
    case JoinKind::kFull: return " FULL JOIN ";
    case JoinKind::kLeftOuter: return " LEFT OUTER JOIN ";
    case JoinKind::kRightOuter: return " RIGHT OUTER JOIN ";
    case JoinKind::kFullOuter: return " FULL OUTER JOIN ";
  }
  return " LEFT JOIN ";
}

// The operator with the blanks around it.
std::string_view OperatorText(CompareOp op) {
  switch (op) {
    case CompareOp::kEq: return " = ";
    case CompareOp::kNeq: return " != ";
    case CompareOp::kGt: return " > ";
    case CompareOp::kGte: return " >= ";
    case CompareOp::kLt: return " < ";
    case CompareOp::kLte: return " <= ";
    case CompareOp::kIn: return " IN ";
    case CompareOp::kNotIn: return " NOT IN ";
    case CompareOp::kIs: return " IS ";
    case CompareOp::kIsNot: return " IS NOT ";
    case CompareOp::kLike: return " LIKE ";
    case CompareOp::kNotLike: return " NOT LIKE ";
    case CompareOp::kILike: return " ILIKE ";
    case CompareOp::kNotILike: return " NOT ILIKE ";
  }
  return " = ";
}

bool IsBooleanValue(const Expr& expr) {
  const auto* value = std::get_if<ValueExpr>(&expr.node().v);
  return value && value->value.Get<bool>();
}

char QuoteMark(Quote quote) { return quote == Quote::kDouble ? '"' : '`'; }

// Appends text between two marks, doubling every mark inside it; found is
// where the first one is (npos for none).
void AppendQuoted(std::string& out, std::string_view text, char mark, std::size_t found) {
  out += mark;
  for (; found != std::string_view::npos; found = text.find(mark)) {
    out.append(text.substr(0, found + 1));
    out += mark;
    text.remove_prefix(found + 1);
  }
  out.append(text);
  out += mark;
}

void AppendQuoted(std::string& out, std::string_view text, char mark) {
  AppendQuoted(out, text, mark, text.find(mark));
}

// Whether writing the node puts nothing on the work list, so that it can be
// written in place of being queued.
bool IsLeaf(const json::Any& value) { return !value.Get<json::Array>(); }
bool IsLeaf(const Expr& expr) {
  const auto& node = expr.node().v;
  if (const auto* value = std::get_if<ValueExpr>(&node)) return IsLeaf(value->value);
  return std::holds_alternative<IdentifierExpr>(node) || std::holds_alternative<LiteralExpr>(node);
}

// Writes a statement without recursion: the work list holds what is still to
// be written, last piece first, so trees of any depth take no stack.
class Writer {
 public:
  explicit Writer(const Dialect& dialect) : dialect_(dialect) {}

  core::Result<std::string> Run(const Select& select) {
    // Enough for most statements, so the text rarely moves while it grows.
    out_.reserve(4096);
    pending_.push_back(&select);
    while (!pending_.empty()) {
      Item item = pending_.back();
      pending_.pop_back();
      if (core::Error err = std::visit([this](auto piece) { return Step(piece); }, item)) return err;
    }
    return std::move(out_);
  }

 private:
  // A name written quoted. It is checked when its node is visited, before
  // anything under the node, and written when its turn comes.
  struct Name {
    std::string_view text;
  };
  // Text that lives in the statement or the program, a number, a name, a
  // node, a value or a statement still to write.
  using Item = std::variant<std::string_view, std::int64_t, Name, const Expr*, const json::Any*, const Select*>;
  static_assert(std::is_trivially_copyable_v<Item>);

  // The pieces of one node in writing order. Until the first piece that has
  // to wait (one that adds pieces of its own), pieces are written at once;
  // from there on they go onto the work list, turned around when the node is
  // complete since the list is taken from its end. Writing at once keeps the
  // order, so a failure is the same one the work list would meet first; the
  // pieces after it are dropped.
  class Pieces {
   public:
    explicit Pieces(Writer& writer) : writer_(writer), first_(writer.pending_.size()) {}
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;
    // Plain copies rather than std::reverse: the variant's own swap dispatches
    // on the kinds of both items, where a copy of these trivial items does not.
    ~Pieces() {
      auto front = writer_.pending_.begin() + static_cast<std::ptrdiff_t>(first_);
      auto back = writer_.pending_.end();
      for (; back - front > 1; ++front) {
        --back;
        const Item item = *front;
        *front = *back;
        *back = item;
      }
    }

    Pieces& Add(std::string_view text) { return queuing_ ? Queue(text) : WriteNow(text); }
    Pieces& Add(std::int64_t number) { return queuing_ ? Queue(number) : WriteNow(number); }
    Pieces& Add(Name name) { return queuing_ ? Queue(name) : WriteNow(name); }
    Pieces& Add(const Expr* expr) { return queuing_ || !IsLeaf(*expr) ? Queue(expr) : WriteNow(expr); }
    Pieces& Add(const json::Any* value) { return queuing_ || !IsLeaf(*value) ? Queue(value) : WriteNow(value); }
    Pieces& Add(const Select* select) { return Queue(select); }
    Pieces& Joined(const std::vector<Expr>& exprs, std::string_view separator) {
      for (std::size_t i = 0; i < exprs.size(); ++i) {
        if (i > 0) Add(separator);
        Add(&exprs[i]);
      }
      return *this;
    }

    core::Error Result() { return std::move(error_); }

   private:
    template <typename Piece>
    Pieces& WriteNow(Piece piece) {
      if (!error_) error_ = writer_.Step(piece);
      return *this;
    }
    template <typename Piece>
    Pieces& Queue(Piece piece) {
      if (error_) return *this;
      queuing_ = true;
      writer_.pending_.emplace_back(piece);
      return *this;
    }

    Writer& writer_;
    std::size_t first_;
    bool queuing_ = false;
    core::Error error_;
  };

  Pieces Push() { return Pieces(*this); }

  // Fails for a name holding its quote mark where the mark cannot be doubled.
  core::Error Check(std::string_view name, Quote quote) const {
    const char mark = QuoteMark(quote);
    if (name.find(mark) == std::string_view::npos) return {};
    return CheckMarked(name, quote);
  }
  core::Error CheckMarked(std::string_view name, Quote quote) const {
    if (quote == Quote::kDouble && !dialect_.refuses_quote_in_names) return {};
    return core::Errorf("querybuilder: the name {} holds the character {}, which the {} dialect cannot write", name,
                        QuoteMark(quote), dialect_.name);
  }
  core::Error WriteName(std::string_view name, Quote quote);

  // Text never fails; nodes, values and statements may.
  core::Error Step(std::string_view text) {
    out_ += text;
    return {};
  }
  core::Error Step(std::int64_t number) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
    out_.append(digits, end);
    return {};
  }
  core::Error Step(Name name) { return WriteName(name.text, Quote::kDouble); }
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
    return Push().Add("CAST(").Add(&cast.expr).Add(" AS ").Add(cast.type).Add(")").Result();
  }
  core::Error Write(const AliasExpr& alias);
  core::Error Write(const CompareExpr& compare);
  core::Error Write(const GroupExpr& group) {
    Pieces pieces = Push();
    AddGroup(pieces, group.logic, group.members);
    return pieces.Result();
  }
  core::Error Write(const ListExpr& list) { return Push().Add("(").Joined(list.items, ", ").Add(")").Result(); }
  core::Error Write(const SelectExpr& select) { return Step(select.select.get()); }

  static void AddGroup(Pieces& pieces, Logic logic, const std::vector<Expr>& members) {
    if (members.size() == 1) {
      pieces.Add(&members.front());
    } else if (members.size() > 1) {
      pieces.Add("(").Joined(members, logic == Logic::kAnd ? " AND " : " OR ").Add(")");
    }
  }
  core::Error CheckSourceAliases(const Select& select) const;
  void AddSources(Pieces& pieces, const Select& select) const;
  void AddTable(Pieces& pieces, const Expr& table) const;
  void AddAlias(Pieces& pieces, const std::string& alias) const;
  void AddPaging(Pieces& pieces, const Select& select) const;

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
    return Step(std::string_view(*text));
  }
  if (const std::string* s = value->Get<std::string>()) {
    AppendQuoted(out_, *s, '\'');
    return {};
  }
  if (const json::Array* list = value->Get<json::Array>()) {
    Pieces pieces = Push();
    pieces.Add("(");
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) pieces.Add(", ");
      pieces.Add(&(*list)[i]);
    }
    return pieces.Add(")").Result();
  }
  return EncodeError(DefaultText(*value));
}

// A statement's source aliases are checked before any of its pieces is
// written: a faulty alias is the failure reported even when a later piece
// would fail too.
core::Error Writer::CheckSourceAliases(const Select& select) const {
  for (const Source& source : select.from) {
    if (core::Error err = Check(source.alias, Quote::kDouble)) return err;
  }
  for (const Join& join : select.joins) {
    if (core::Error err = Check(join.source.alias, Quote::kDouble)) return err;
  }
  return {};
}

core::Error Writer::Step(const Select* select) {
  if (core::Error err = CheckSourceAliases(*select)) return err;
  Pieces pieces = Push();
  pieces.Add("SELECT ");
  if (select->columns.empty()) {
    pieces.Add("*");
  } else {
    pieces.Joined(select->columns, ", ");
  }
  AddSources(pieces, *select);
  if (!select->where.empty()) {
    pieces.Add(" WHERE ");
    AddGroup(pieces, Logic::kAnd, select->where);
  }
  if (!select->group_by.empty()) pieces.Add(" GROUP BY ").Joined(select->group_by, ", ");
  for (std::size_t i = 0; i < select->order_by.size(); ++i) {
    const OrderKey& key = select->order_by[i];
    pieces.Add(i == 0 ? " ORDER BY " : ", ").Add(&key.key).Add(key.ascending ? " ASC" : " DESC");
  }
  AddPaging(pieces, *select);
  return pieces.Result();
}

void Writer::AddSources(Pieces& pieces, const Select& select) const {
  std::int64_t derived_tables = 0;
  for (std::size_t i = 0; i < select.from.size(); ++i) {
    const Source& source = select.from[i];
    pieces.Add(i == 0 ? " FROM " : ", ");
    AddTable(pieces, source.table);
    if (!source.alias.empty()) {
      AddAlias(pieces, source.alias);
    } else if (std::holds_alternative<SelectExpr>(source.table.node().v)) {
      // "t<n>" holds no quote mark, so it is written quoted as it stands.
      pieces.Add(dialect_.as_before_source_alias ? " AS \"t" : " \"t").Add(++derived_tables).Add("\"");
    }
  }
  for (const Join& join : select.joins) {
    pieces.Add(JoinText(join.kind));
    AddTable(pieces, join.source.table);
    if (!join.source.alias.empty()) AddAlias(pieces, join.source.alias);
    pieces.Add(" ON ").Add(&join.on);
  }
}

void Writer::AddTable(Pieces& pieces, const Expr& table) const {
  if (const auto* derived = std::get_if<SelectExpr>(&table.node().v)) {
    pieces.Add("(").Add(derived->select.get()).Add(")");
  } else {
    pieces.Add(&table);
  }
}

void Writer::AddAlias(Pieces& pieces, const std::string& alias) const {
  pieces.Add(dialect_.as_before_source_alias ? " AS " : " ").Add(Name{alias});
}

void Writer::AddPaging(Pieces& pieces, const Select& select) const {
  switch (dialect_.paging) {
    case Paging::kLimitOffset:
      if (select.limit != 0) pieces.Add(" LIMIT ").Add(select.limit);
      if (select.offset != 0) pieces.Add(" OFFSET ").Add(select.offset);
      break;
    case Paging::kOffsetFetch:
      if (select.offset != 0) pieces.Add(" OFFSET ").Add(select.offset).Add(" ROWS");
      if (select.limit != 0) pieces.Add(" FETCH NEXT ").Add(select.limit).Add(" ROWS ONLY");
      break;
  }
}

core::Error Writer::WriteName(std::string_view name, Quote quote) {
  const char mark = QuoteMark(quote);
  const std::size_t found = name.find(mark);
  if (found != std::string_view::npos) {
    if (core::Error err = CheckMarked(name, quote)) return err;
  }
  AppendQuoted(out_, name, mark, found);
  return {};
}

core::Error Writer::Write(const IdentifierExpr& id) {
  bool written = false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const std::string_view part = id[i];
    if (part.empty()) continue;
    if (written) out_ += '.';
    written = true;
    if (part == "*" && i + 1 == id.size()) {
      out_ += '*';
      continue;
    }
    if (core::Error err = WriteName(part, id.quote())) return err;
  }
  if (!written) return core::NewError("querybuilder: an identifier is empty");
  return {};
}

core::Error Writer::Write(const TemplateExpr& tmpl) {
  std::string_view text = tmpl.text;
  Pieces pieces = Push();
  for (const Expr& arg : tmpl.args) {
    std::size_t mark = text.find('?');
    if (mark == std::string_view::npos) break;
    pieces.Add(text.substr(0, mark)).Add(&arg);
    text.remove_prefix(mark + 1);
  }
  return pieces.Add(text).Result();
}

core::Error Writer::Write(const CallExpr& call) {
  // Function names come from requests: only a plain word may reach the statement.
  if (!IsPlainName(call.name)) return core::Errorf("querybuilder: the function name {} is not a plain name", call.name);
  return Push().Add(call.name).Add("(").Joined(call.args, ", ").Add(")").Result();
}

core::Error Writer::Write(const AliasExpr& alias) {
  if (alias.alias.empty()) return core::NewError("querybuilder: an identifier is empty");
  if (core::Error err = Check(alias.alias, Quote::kDouble)) return err;
  return Push().Add(&alias.expr).Add(" AS ").Add(Name{alias.alias}).Result();
}

core::Error Writer::Write(const CompareExpr& compare) {
  const bool ilike = compare.op == CompareOp::kILike || compare.op == CompareOp::kNotILike;
  if (ilike && !dialect_.has_ilike) {
    std::string_view op = compare.op == CompareOp::kILike ? " LIKE " : " NOT LIKE ";
    Pieces pieces = Push();
    pieces.Add("(UPPER(").Add(&compare.left).Add(")").Add(op).Add("UPPER(").Add(&compare.right).Add("))");
    return pieces.Result();
  }
  std::string_view op = OperatorText(compare.op);
  // Without a boolean type, IS TRUE becomes = 1 (the value itself is written as 1 or 0).
  if (!dialect_.has_boolean && IsBooleanValue(compare.right)) {
    if (compare.op == CompareOp::kIs) op = " = ";
    if (compare.op == CompareOp::kIsNot) op = " != ";
  }
  return Push().Add("(").Add(&compare.left).Add(op).Add(&compare.right).Add(")").Result();
}

}  // namespace

core::Result<std::string> ToSQL(const Statement& statement) { return Writer(*statement.dialect).Run(statement.select); }

}  // namespace querybuilder
