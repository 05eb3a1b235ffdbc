#include "querybuilder/render.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>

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

// The keyword before a quoted date or timestamp literal.
std::string_view LiteralPrefix(ValueKind kind) {
  switch (kind) {
    case ValueKind::kPlain: return "";
    case ValueKind::kDate: return "DATE ";
    case ValueKind::kTimestamp: return "TIMESTAMP ";
  }
  return "";
}

bool IsBooleanValue(const Expr& expr) {
  const auto* value = std::get_if<ValueExpr>(&expr.node().v);
  return value && value->value->Get<bool>();
}

char QuoteMark(Quote quote) { return quote == Quote::kDouble ? '"' : '`'; }

// The statement's text, written at a cursor into a string that grows by
// doubling: a piece costs a bounds check and a copy.
class SqlText {
 public:
  explicit SqlText(std::size_t capacity) { text_.resize(capacity); }

  SqlText& operator+=(std::string_view piece) {
    std::memcpy(Room(piece.size()), piece.data(), piece.size());
    return *this;
  }
  SqlText& operator+=(char c) {
    *Room(1) = c;
    return *this;
  }
  void AppendNumber(std::int64_t number) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
    *this += std::string_view(digits, end - digits);
  }
  // Appends text between two marks, doubling every mark inside it; found is
  // where the first one is (npos for none).
  void AppendQuoted(std::string_view text, char mark, std::size_t found) {
    if (found == std::string_view::npos) {
      char* at = Room(text.size() + 2);
      at[0] = mark;
      std::memcpy(at + 1, text.data(), text.size());
      at[text.size() + 1] = mark;
      return;
    }
    *this += mark;
    for (; found != std::string_view::npos; found = text.find(mark)) {
      *this += text.substr(0, found + 1);
      *this += mark;
      text.remove_prefix(found + 1);
    }
    *this += text;
    *this += mark;
  }
  void AppendQuoted(std::string_view text, char mark) { AppendQuoted(text, mark, text.find(mark)); }

  std::string Take() && {
    text_.resize(size_);
    return std::move(text_);
  }

 private:
  char* Room(std::size_t size) {
    if (text_.size() - size_ < size) text_.resize(std::max(2 * text_.size(), size_ + size));
    char* at = text_.data() + size_;
    size_ += size;
    return at;
  }

  std::string text_;
  std::size_t size_ = 0;
};

// Writes a statement straight into its text. The builder nests statements,
// calls and casts only a few levels deep; what a request can nest without
// bound (filter groups and lists of values) is walked with stacks of its own,
// so trees of any depth take no more program stack than shallow ones. The
// first failure in writing order is the one reported, except that names are
// checked when their statement or alias is reached, before what stands under it.
class Writer {
 public:
  // Room for most statements from the start, so the text rarely moves while it grows.
  explicit Writer(const Dialect& dialect) : dialect_(dialect), out_(4096) {}

  core::Result<std::string> Run(const Select& select) {
    if (core::Error err = Write(select)) return err;
    return std::move(out_).Take();
  }

 private:
  struct GroupFrame {
    std::span<const Expr> members;
    Logic logic;
    std::size_t next = 0;
  };
  struct ListFrame {
    const json::Array* items;
    std::size_t next = 0;
  };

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
  core::Error CheckSourceAliases(const Select& select) const;

  core::Error Write(const Expr& expr) {
    return std::visit([this](const auto& node) { return Write(node); }, expr.node().v);
  }
  core::Error Write(const IdentifierExpr& id);
  core::Error Write(const ValueExpr& value) { return WriteValue(*value.value, value.kind); }
  core::Error Write(const LiteralExpr& literal) {
    out_ += literal.text;
    return {};
  }
  core::Error Write(const TemplateExpr& tmpl);
  core::Error Write(const CallExpr& call);
  core::Error Write(const CastExpr& cast);
  core::Error Write(const AliasExpr& alias);
  core::Error Write(const CompareExpr& compare);
  core::Error Write(const GroupExpr& group) { return WriteGroup(group.logic, group.members); }
  core::Error Write(const ListExpr& list);
  core::Error Write(const SelectExpr& select) { return Write(*select.select); }
  core::Error Write(const Select& select);

  core::Error WriteJoined(std::span<const Expr> exprs, std::string_view separator);
  core::Error WriteSplitIn(const CompareExpr& compare, const json::Array& items, ValueKind kind);
  core::Error WriteGroup(Logic logic, std::span<const Expr> members);
  core::Error WriteValue(const json::Any& value, ValueKind kind);
  core::Error WriteScalar(const json::Any& value, ValueKind kind);
  core::Error WriteName(std::string_view name, Quote quote, std::size_t found);
  core::Error WriteSources(const Select& select);
  core::Error WriteTable(const Expr& table);
  void WriteAlias(std::string_view alias);
  void WritePaging(const Select& select);

  const Dialect& dialect_;
  SqlText out_;
  // Shared by nested walks: each one works above the frames it found.
  std::vector<GroupFrame> groups_;
  std::vector<ListFrame> lists_;
};

core::Error Writer::WriteJoined(std::span<const Expr> exprs, std::string_view separator) {
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    if (i > 0) out_ += separator;
    if (core::Error err = Write(exprs[i])) return err;
  }
  return {};
}

// A single member stands for its group; two or more are written in parentheses.
core::Error Writer::WriteGroup(Logic logic, std::span<const Expr> members) {
  const std::size_t base = groups_.size();
  groups_.push_back({members, logic});
  while (groups_.size() > base) {
    GroupFrame& frame = groups_.back();
    const bool parenthesised = frame.members.size() > 1;
    if (frame.next == frame.members.size()) {
      if (parenthesised) out_ += ')';
      groups_.pop_back();
      continue;
    }
    if (frame.next > 0) {
      out_ += frame.logic == Logic::kAnd ? " AND " : " OR ";
    } else if (parenthesised) {
      out_ += '(';
    }
    const Expr& member = frame.members[frame.next++];
    if (const auto* inner = std::get_if<GroupExpr>(&member.node().v)) {
      groups_.push_back({inner->members, inner->logic});
    } else if (core::Error err = Write(member)) {
      groups_.resize(base);
      return err;
    }
  }
  return {};
}

core::Error Writer::WriteValue(const json::Any& top, ValueKind kind) {
  const std::size_t base = lists_.size();
  const json::Any* value = &top;
  for (;;) {
    if (const json::Array* items = value->Get<json::Array>()) {
      out_ += '(';
      lists_.push_back({items});
    } else if (core::Error err = WriteScalar(*value, kind)) {
      lists_.resize(base);
      return err;
    }
    // The next value to write, after closing the lists that are complete.
    for (value = nullptr; value == nullptr;) {
      if (lists_.size() == base) return {};
      ListFrame& frame = lists_.back();
      if (frame.next == frame.items->size()) {
        out_ += ')';
        lists_.pop_back();
        continue;
      }
      if (frame.next > 0) out_ += ", ";
      value = &(*frame.items)[frame.next++];
    }
  }
}

core::Error Writer::WriteScalar(const json::Any& value, ValueKind kind) {
  if (value.IsNull()) {
    out_ += "NULL";
  } else if (const bool* b = value.Get<bool>()) {
    if (dialect_.has_boolean) {
      out_ += *b ? "TRUE" : "FALSE";
    } else {
      out_ += *b ? '1' : '0';
    }
  } else if (const double* number = value.Get<double>()) {
    std::optional<std::string> text = SqlNumber(*number);
    if (!text) return EncodeError(DefaultText(value));
    out_ += *text;
  } else if (const std::string* s = value.Get<std::string>()) {
    if (dialect_.date_literals) out_ += LiteralPrefix(kind);
    out_.AppendQuoted(*s, '\'');
  } else {
    return EncodeError(DefaultText(value));
  }
  return {};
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

core::Error Writer::Write(const Select& select) {
  if (core::Error err = CheckSourceAliases(select)) return err;
  out_ += "SELECT ";
  if (select.columns.empty()) {
    out_ += '*';
  } else if (core::Error err = WriteJoined(select.columns, ", ")) {
    return err;
  }
  if (core::Error err = WriteSources(select)) return err;
  if (!select.where.empty()) {
    out_ += " WHERE ";
    if (core::Error err = WriteGroup(Logic::kAnd, select.where)) return err;
  }
  if (!select.group_by.empty()) {
    out_ += " GROUP BY ";
    if (core::Error err = WriteJoined(select.group_by, ", ")) return err;
  }
  for (std::size_t i = 0; i < select.order_by.size(); ++i) {
    const OrderKey& key = select.order_by[i];
    out_ += i == 0 ? " ORDER BY " : ", ";
    if (core::Error err = Write(key.key)) return err;
    out_ += key.ascending ? " ASC" : " DESC";
  }
  WritePaging(select);
  return {};
}

core::Error Writer::WriteSources(const Select& select) {
  std::int64_t derived_tables = 0;
  for (std::size_t i = 0; i < select.from.size(); ++i) {
    const Source& source = select.from[i];
    out_ += i == 0 ? " FROM " : ", ";
    if (core::Error err = WriteTable(source.table)) return err;
    if (!source.alias.empty()) {
      WriteAlias(source.alias);
    } else if (std::holds_alternative<SelectExpr>(source.table.node().v)) {
      // "t<n>" holds no quote mark, so it is written quoted as it stands.
      out_ += dialect_.as_before_source_alias ? " AS \"t" : " \"t";
      out_.AppendNumber(++derived_tables);
      out_ += '"';
    }
  }
  for (const Join& join : select.joins) {
    out_ += JoinText(join.kind);
    if (core::Error err = WriteTable(join.source.table)) return err;
    if (!join.source.alias.empty()) WriteAlias(join.source.alias);
    out_ += " ON ";
    if (core::Error err = Write(join.on)) return err;
  }
  return {};
}

core::Error Writer::WriteTable(const Expr& table) {
  const auto* derived = std::get_if<SelectExpr>(&table.node().v);
  if (!derived) return Write(table);
  out_ += '(';
  if (core::Error err = Write(*derived->select)) return err;
  out_ += ')';
  return {};
}

// Source aliases were checked with their statement: writing them cannot fail.
void Writer::WriteAlias(std::string_view alias) {
  out_ += dialect_.as_before_source_alias ? " AS " : " ";
  out_.AppendQuoted(alias, '"');
}

void Writer::WritePaging(const Select& select) {
  switch (dialect_.paging) {
    case Paging::kLimitOffset:
      if (select.limit != 0) {
        out_ += " LIMIT ";
        out_.AppendNumber(select.limit);
      }
      if (select.offset != 0) {
        out_ += " OFFSET ";
        out_.AppendNumber(select.offset);
      }
      break;
    case Paging::kOffsetFetch:
      if (select.offset != 0) {
        out_ += " OFFSET ";
        out_.AppendNumber(select.offset);
        out_ += " ROWS";
      }
      if (select.limit != 0) {
        out_ += " FETCH NEXT ";
        out_.AppendNumber(select.limit);
        out_ += " ROWS ONLY";
      }
      break;
  }
}

// found: where the name's first quote mark is (npos for none).
core::Error Writer::WriteName(std::string_view name, Quote quote, std::size_t found) {
  if (found != std::string_view::npos) {
    if (core::Error err = CheckMarked(name, quote)) return err;
  }
  out_.AppendQuoted(name, QuoteMark(quote), found);
  return {};
}

core::Error Writer::Write(const IdentifierExpr& id) {
  // Names rarely hold their quote mark: one look over all parts spares a look at each.
  const char mark = QuoteMark(id.quote);
  const bool marked = id.text.find(mark) != std::string_view::npos;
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
    if (core::Error err = WriteName(part, id.quote, marked ? part.find(mark) : std::string_view::npos)) return err;
  }
  if (!written) return core::NewError("querybuilder: an identifier is empty");
  return {};
}

core::Error Writer::Write(const TemplateExpr& tmpl) {
  std::string_view text = tmpl.text;
  for (const Expr& arg : tmpl.args) {
    const std::size_t mark = text.find('?');
    if (mark == std::string_view::npos) break;
    out_ += text.substr(0, mark);
    if (core::Error err = Write(arg)) return err;
    text.remove_prefix(mark + 1);
  }
  out_ += text;
  return {};
}

core::Error Writer::Write(const CallExpr& call) {
  // Function names come from requests: only a plain word may reach the statement.
  if (!IsPlainName(call.name)) return core::Errorf("querybuilder: the function name {} is not a plain name", call.name);
  out_ += call.name;
  out_ += '(';
  if (core::Error err = WriteJoined(call.args, ", ")) return err;
  out_ += ')';
  return {};
}

core::Error Writer::Write(const CastExpr& cast) {
  out_ += "CAST(";
  if (core::Error err = Write(cast.expr)) return err;
  out_ += " AS ";
  out_ += cast.type;
  out_ += ')';
  return {};
}

core::Error Writer::Write(const AliasExpr& alias) {
  if (alias.alias.empty()) return core::NewError("querybuilder: an identifier is empty");
  if (core::Error err = Check(alias.alias, Quote::kDouble)) return err;
  if (core::Error err = Write(alias.expr)) return err;
  out_ += " AS ";
  out_.AppendQuoted(alias.alias, '"');
  return {};
}

core::Error Writer::Write(const ListExpr& list) {
  out_ += '(';
  if (core::Error err = WriteJoined(list.items, ", ")) return err;
  out_ += ')';
  return {};
}

// A list longer than the database takes is written as lists it takes: IN
// lists OR-ed, NOT IN lists AND-ed. An empty list, which the database does
// not take either, is no list: IN () is false and NOT IN () true.
core::Error Writer::WriteSplitIn(const CompareExpr& compare, const json::Array& items, ValueKind kind) {
  if (items.empty()) {
    out_ += compare.op == CompareOp::kIn ? "(1 = 0)" : "(1 = 1)";
    return {};
  }
  const std::size_t most = dialect_.max_in_list;
  out_ += '(';
  for (std::size_t start = 0; start < items.size(); start += most) {
    if (start > 0) out_ += compare.op == CompareOp::kIn ? " OR " : " AND ";
    out_ += '(';
    if (core::Error err = Write(compare.left)) return err;
    out_ += OperatorText(compare.op);
    out_ += '(';
    const std::size_t end = std::min(items.size(), start + most);
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) out_ += ", ";
      if (core::Error err = WriteValue(items[i], kind)) return err;
    }
    out_ += "))";
  }
  out_ += ')';
  return {};
}

core::Error Writer::Write(const CompareExpr& compare) {
  if ((compare.op == CompareOp::kIn || compare.op == CompareOp::kNotIn) && dialect_.max_in_list > 0) {
    const auto* value = std::get_if<ValueExpr>(&compare.right.node().v);
    const json::Array* items = value ? value->value->Get<json::Array>() : nullptr;
    if (items && (items->empty() || items->size() > dialect_.max_in_list)) {
      return WriteSplitIn(compare, *items, value->kind);
    }
  }
  const bool ilike = compare.op == CompareOp::kILike || compare.op == CompareOp::kNotILike;
  if (ilike && !dialect_.has_ilike) {
    out_ += "(UPPER(";
    if (core::Error err = Write(compare.left)) return err;
    out_ += compare.op == CompareOp::kILike ? ") LIKE UPPER(" : ") NOT LIKE UPPER(";
    if (core::Error err = Write(compare.right)) return err;
    out_ += "))";
    return {};
  }
  std::string_view op = OperatorText(compare.op);
  // Without a boolean type, IS TRUE becomes = 1 (the value itself is written as 1 or 0).
  if (!dialect_.has_boolean && IsBooleanValue(compare.right)) {
    if (compare.op == CompareOp::kIs) op = " = ";
    if (compare.op == CompareOp::kIsNot) op = " != ";
  }
  out_ += '(';
  if (core::Error err = Write(compare.left)) return err;
  out_ += op;
  if (core::Error err = Write(compare.right)) return err;
  out_ += ')';
  return {};
}

}  // namespace

core::Result<std::string> ToSQL(const Statement& statement) { return Writer(*statement.dialect).Run(statement.select); }

}  // namespace querybuilder
