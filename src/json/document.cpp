#include "json/document.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace json {

// The parser's event handler: appends each value to the document in
// document order and closes arrays and objects when they end.
struct DocumentBuilder {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;
  static constexpr std::uint32_t kNoPart = std::numeric_limits<std::uint32_t>::max();

  explicit DocumentBuilder(Document& document) : values(document.values_), texts(document.texts_) {}

  Node::Data& Add(Kind kind) {
    Node::Data& value = values.emplace_back();
    value.kind = kind;
    value.end = static_cast<std::uint32_t>(values.size());
    return value;
  }

  // Texts and numbers may arrive in parts; the first part marks their start.
  void AppendPart(string_view part) {
    if (part_begin == kNoPart) part_begin = static_cast<std::uint32_t>(texts.size());
    texts.append(part.data(), part.size());
  }
  Node::Data& AddText(Kind kind, string_view last_part) {
    AppendPart(last_part);
    Node::Data& value = Add(kind);
    value.text_begin = part_begin;
    value.text_size = static_cast<std::uint32_t>(texts.size()) - part_begin;
    part_begin = kNoPart;
    return value;
  }

  Node::Data& AddNumber(NumberForm form, string_view last_part, double parsed) {
    Node::Data& value = AddText(Kind::kNumber, last_part);
    value.form = form;
    // The parser's own double may be off in the last digit: read the text again.
    const char* first = texts.data() + value.text_begin;
    const auto [end, error] = std::from_chars(first, first + value.text_size, value.number);
    if (error == std::errc::result_out_of_range) {
      value.number = std::isinf(parsed) ? parsed : std::copysign(0.0, parsed);
    }
    return value;
  }

  void Open(Kind kind) {
    open.push_back(static_cast<std::uint32_t>(values.size()));
    Add(kind);
  }
  void Close() {
    values[open.back()].end = static_cast<std::uint32_t>(values.size());
    open.pop_back();
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return Open(Kind::kArray), true; }
  bool on_array_end(std::size_t, error_code&) { return Close(), true; }
  bool on_object_begin(error_code&) { return Open(Kind::kObject), true; }
  bool on_object_end(std::size_t, error_code&) { return Close(), true; }
  bool on_string_part(string_view s, std::size_t, error_code&) { return AppendPart(s), true; }
  bool on_string(string_view s, std::size_t, error_code&) { return AddText(Kind::kString, s), true; }
  bool on_key_part(string_view s, std::size_t, error_code&) { return AppendPart(s), true; }
  bool on_key(string_view s, std::size_t, error_code&) { return AddText(Kind::kString, s), true; }
  bool on_number_part(string_view s, error_code&) { return AppendPart(s), true; }
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    AddNumber(NumberForm::kInt64, s, static_cast<double>(i)).integer = i;
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view s, error_code&) {
    AddNumber(NumberForm::kUint64, s, static_cast<double>(u)).integer = static_cast<std::int64_t>(u);
    return true;
  }
  bool on_double(double d, string_view s, error_code&) { return AddNumber(NumberForm::kOther, s, d), true; }
  bool on_bool(bool b, error_code&) { return Add(Kind::kBool).boolean = b, true; }
  bool on_null(error_code&) { return Add(Kind::kNull), true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  std::vector<Node::Data>& values;
  std::string& texts;
  std::vector<std::uint32_t> open;  // arrays and objects not yet closed
  std::uint32_t part_begin = kNoPart;
};

core::Result<Document> Document::Parse(std::string_view text) {
  // Offsets into the texts are 32 bits wide.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return core::Errorf("json: cannot parse a body of {} bytes: too large", text.size());
  }
  Document document;
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<DocumentBuilder> parser(options, document);
  boost::json::error_code error;
  const std::size_t parsed = parser.write_some(false, text.data(), text.size(), error);
  if (!error) return document;
  // The parser reports a byte that is not UTF-8 as a syntax error.
  const bool bad_utf8 =
      error == boost::json::error::syntax && parsed < text.size() && static_cast<unsigned char>(text[parsed]) >= 0x80 &&
      core::DecodeUtf8(text.substr(parsed)).length == 0;
  return core::Errorf("json: cannot parse the body at byte {}: {}", parsed,
                      bad_utf8 ? std::string("invalid UTF-8") : error.message());
}

}  // namespace json
