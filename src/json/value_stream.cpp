#include "json/value_stream.hpp"

#include <array>
#include <string_view>

namespace json {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// What ends a number or a literal.
bool IsDelimiter(char c) { return IsSpace(c) || std::string_view(",:[]{}\"").find(c) != std::string_view::npos; }

}  // namespace

const core::Error& ErrEndOfValues() {
  static const core::Error err = core::NewError("EOF");
  return err;
}

core::Result<std::optional<char>> ValueStream::Peek() {
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
    std::array<char, kReadSize> piece;
    core::Result<std::size_t> got = from_.Read(piece);
    if (!got) return got.error();
    if (*got == 0) return std::optional<char>();
    buffer_.assign(piece.data(), *got);
  }
  return std::optional<char>(buffer_[pos_]);
}

// The value's extent is found by its brackets and quotes; the parser then
// judges the text, so malformed JSON fails there with its own message.
core::Result<std::optional<std::string>> ValueStream::Next() {
  core::Result<std::optional<char>> first = Peek();
  for (; first && *first && IsSpace(**first); first = Peek()) ++pos_;
  if (!first) return first.error();
  if (!*first) return std::optional<std::string>();
  std::string value;
  if (**first != '[' && **first != '{' && **first != '"') {
    // A number or a literal: up to what follows it, or the end of the stream.
    // A stray delimiter is taken alone, for the parser to refuse.
    for (;;) {
      core::Result<std::optional<char>> next = Peek();
      if (!next) return next.error();
      if (!*next || (IsDelimiter(**next) && !value.empty())) return std::optional(std::move(value));
      value += **next;
      ++pos_;
      if (IsDelimiter(value.back())) return std::optional(std::move(value));
    }
  }
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (;;) {
    core::Result<std::optional<char>> next = Peek();
    if (!next) return next.error();
    if (!*next) return core::NewError("unexpected EOF");
    const char c = **next;
    value += c;
    ++pos_;
    if (in_string) {
      in_string = escaped || c != '"';
      escaped = !escaped && c == '\\';
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
    if (!in_string && depth == 0) return std::optional(std::move(value));
  }
}

}  // namespace json
