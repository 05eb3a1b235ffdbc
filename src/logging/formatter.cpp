#include "logging/formatter.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "tracing/span_context.hpp"

namespace logging {
namespace {

// The bytes a value may consist of to be written without quotes.
constexpr std::array<bool, 256> kBareBytes = [] {
  std::array<bool, 256> bare{};
  for (unsigned char c = '0'; c <= '9'; ++c) bare[c] = true;
  for (unsigned char c = 'a'; c <= 'z'; ++c) bare[c] = bare[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("-./@^_+")) bare[c] = true;
  return bare;
}();

// The bytes that stay as they are between quotes.
constexpr std::array<bool, 256> kPlainQuotedBytes = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char kind, std::uint32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default: AppendHexEscape(out, 'x', c, 2);
  }
}

// Escapes as Go's strconv.Quote does for the characters that can occur in a
// log value: the usual backslash escapes, \xNN for other ASCII controls and
// for bytes that are not UTF-8, \uNNNN for C1 controls and the line and
// paragraph separators. Other characters stay as they are. The text before
// `from` is known to need no escape.
void AppendQuoted(std::string& out, std::string_view text, std::size_t from) {
  out += '"';
  // Characters that stay as they are go out in runs.
  std::size_t run = 0;
  for (std::size_t i = from; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kPlainQuotedBytes[c]) {
      ++i;
      continue;
    }
    std::size_t sequence = 0;
    char32_t code = 0;
    if (c >= 0x80) {
      const core::Utf8Sequence decoded = core::DecodeUtf8(text.substr(i));
      sequence = decoded.length;
      code = decoded.code_point;
      if (sequence > 0 && code > 0x9F && code != 0x2028 && code != 0x2029) {
        i += sequence;
        continue;
      }
    }
    out.append(text.substr(run, i - run));
    if (c < 0x80) {
      AppendAsciiEscape(out, c);
    } else if (sequence == 0) {
      AppendHexEscape(out, 'x', c, 2);
    } else {
      AppendHexEscape(out, 'u', code, 4);
    }
    i += std::max<std::size_t>(sequence, 1);
    run = i;
  }
  out.append(text.substr(run));
  out += '"';
}

// Bare when every byte may be, quoted otherwise (and when empty). One pass:
// the bare bytes before the first that is not need no escape either.
void AppendText(std::string& out, std::string_view text) {
  std::size_t bare = 0;
  while (bare < text.size() && kBareBytes[static_cast<unsigned char>(text[bare])]) ++bare;
  if (bare == text.size() && !text.empty()) {
    out += text;
  } else {
    AppendQuoted(out, text, bare);
  }
}

void AppendValue(std::string& out, const FieldValue& value) {
  const auto& v = value.value();
  if (const auto* text = std::get_if<std::string>(&v)) {
    AppendText(out, *text);
  } else if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v)) {
    AppendFieldText(out, value);  // digits and a sign are bare
  } else {
    std::string text;
    AppendFieldText(text, value);
    AppendText(out, text);
  }
}

// "YYYY-MM-DD HH:MM:SS" in local time. Records come in bursts within the same
// second, so each thread keeps the text of the last second it wrote.
void AppendLocalTime(std::string& out, std::chrono::system_clock::time_point time) {
  struct Cache {
    time_t second = -1;
    std::array<char, 20> text{};
  };
  thread_local Cache cache;
  const time_t second = std::chrono::system_clock::to_time_t(time);
  if (second != cache.second) {
    struct tm local {};
    localtime_r(&second, &local);
    strftime(cache.text.data(), cache.text.size(), "%Y-%m-%d %H:%M:%S", &local);
    cache.second = second;
  }
  out += cache.text.data();
}

// Keys that would read as the line's own pairs are written as "fields.<key>".
bool IsReservedKey(std::string_view key) { return key == "time" || key == "logLevel" || key == "message"; }

class TextFormatter final : public Formatter {
 public:
  core::Error Format(Record& record, std::string& line) const override {
    line += "time=\"";
    AppendLocalTime(line, record.time);
    line += "\" logLevel=";
    line += LevelName(record.level);
    if (!record.message.empty()) {
      line += " message=";
      AppendText(line, record.message);
    }
    const auto& fields = record.fields;
    if (std::none_of(fields.begin(), fields.end(), [](const Field& f) { return IsReservedKey(f.key); })) {
      for (const Field& field : fields) AppendPair(line, field.key, field.value);
    } else {
      AppendRenamed(line, fields);
    }
    line += '\n';
    return {};
  }

 private:
  static void AppendPair(std::string& line, std::string_view key, const FieldValue& value) {
    line += ' ';
    line += key;
    line += '=';
    AppendValue(line, value);
  }

  static void AppendRenamed(std::string& line, const Fields& fields) {
    std::vector<std::pair<std::string, const FieldValue*>> renamed;
    renamed.reserve(fields.size());
    for (const Field& field : fields) {
      renamed.emplace_back(IsReservedKey(field.key) ? "fields." + field.key : field.key, &field.value);
    }
    std::stable_sort(renamed.begin(), renamed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : renamed) AppendPair(line, key, *value);
  }
};

// A stage that adds one field and hands the record on, wrapping a failure of
// the stages below with its own name.
template <typename AddField>
class Stage final : public Formatter {
 public:
  Stage(const char* failure, AddField add_field, std::shared_ptr<const Formatter> next)
      : failure_(failure), add_field_(std::move(add_field)), next_(std::move(next)) {}

  core::Error Format(Record& record, std::string& line) const override {
    add_field_(record);
    core::Error err = next_->Format(record, line);
    // Checked first: building the wrapper's message on success would cost every record an allocation.
    return err ? core::Wrap(failure_, std::move(err)) : err;
  }

 private:
  const char* failure_;
  AddField add_field_;
  std::shared_ptr<const Formatter> next_;
};

template <typename AddField>
std::shared_ptr<const Formatter> MakeStage(const char* failure, AddField add_field,
                                           std::shared_ptr<const Formatter> next) {
  return std::make_shared<Stage<AddField>>(failure, std::move(add_field), std::move(next));
}

}  // namespace

std::shared_ptr<const Formatter> WithUserId(UserIdLookup lookup, std::shared_ptr<const Formatter> next) {
  return MakeStage(
      "tools formatters WithUserId Format Format failed",
      [lookup = std::move(lookup)](Record& record) {
        if (!lookup || !record.context) return;
        if (auto id = lookup(*record.context)) record.fields.Set("userId", *id);
      },
      std::move(next));
}

std::shared_ptr<const Formatter> WithTraceId(std::shared_ptr<const Formatter> next) {
  return MakeStage(
      "tools formatters WithTraceId Format Format failed",
      [](Record& record) {
        record.fields.Set("traceId", record.context ? tracing::TraceIdText(*record.context) : std::string(32, '0'));
      },
      std::move(next));
}

std::shared_ptr<const Formatter> WithDatetime(std::shared_ptr<const Formatter> next) {
  return MakeStage(
      "tools formatters WithDatetime Format Format failed",
      [](Record& record) {
        if (record.fields.Find("Datetime")) return;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        record.fields.Set("Datetime", std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
      },
      std::move(next));
}

std::shared_ptr<const Formatter> NewTextFormatter() { return std::make_shared<TextFormatter>(); }

std::shared_ptr<const Formatter> NewSystemFormatter(UserIdLookup lookup) {
  return WithUserId(std::move(lookup), WithTraceId(WithDatetime(NewTextFormatter())));
}

}  // namespace logging
