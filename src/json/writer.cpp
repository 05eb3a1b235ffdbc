#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/text.hpp"
#include "json/base64.hpp"
#include "json/scalar.hpp"

namespace json {
namespace {

// ASCII bytes that are copied as they are; the others need an escape.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 128; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    default: {
      // Other control characters and the HTML-sensitive "<", ">", "&".
      const char escape[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

// The shortest digits that read back to the same double, written in plain
// notation from 1e-6 up to 1e21 and in exponent notation outside.
void AppendDouble(std::string& out, double value) {
  char buffer[32];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // A one-digit negative exponent loses its leading zero: 1e-07 becomes 1e-7.
    if (end - buffer >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
    out.append(buffer, end);
    return;
  }
  // Plain notation from the same digits: a fixed-notation to_chars could pick
  // other digits of the same length for large integers (868928 for 900000).
  const char* p = buffer;
  if (*p == '-') out.push_back(*p++);
  char digits[20];
  int count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
  const int integer_digits = exponent + 1;
  if (integer_digits <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-integer_digits), '0');
    out.append(digits, count);
  } else if (integer_digits >= count) {
    out.append(digits, count);
    out.append(static_cast<std::size_t>(integer_digits - count), '0');
  } else {
    out.append(digits, integer_digits);
    out.push_back('.');
    out.append(digits + integer_digits, count - integer_digits);
  }
}

char* PutDigits(char* p, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t copied = 0;  // bytes before this index are already in out
  auto flush = [&](std::size_t until) { out.append(text.data() + copied, until - copied); };

  out.push_back('"');
  for (std::size_t i = 0; i < size;) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      if (kPlainAscii[c]) {
        ++i;
        continue;
      }
      flush(i);
      AppendEscape(out, c);
      copied = ++i;
      continue;
    }
    const std::size_t length = core::DecodeUtf8(text.substr(i)).length;
    if (length == 0) {
      flush(i);
      out.append("\\ufffd");
      copied = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript: always escaped.
    if (length == 3 && c == 0xE2 && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
      flush(i);
      out.append(bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      copied = i + length;
    }
    i += length;
  }
  flush(size);
  out.push_back('"');
}

void Writer::Fail(core::Error error) {
  if (!error_) error_ = std::move(error);
}

void Writer::Null() {
  Separate();
  out_.append("null");
}

void Writer::Bool(bool value) {
  Separate();
  out_.append(value ? "true" : "false");
}

void Writer::Int(std::int64_t value) {
  Separate();
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void Writer::Uint(std::uint64_t value) {
  Separate();
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void Writer::Double(double value) {
  if (std::isfinite(value)) {
    Separate();
    AppendDouble(out_, value);
    return;
  }
  if (non_finite_ == NonFinite::kNull) {
    Null();
    return;
  }
  Fail(core::NewError(std::isnan(value)
                          ? "json: unsupported value: NaN"
                          : (value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf")));
}

void Writer::String(std::string_view text) {
  Separate();
  AppendQuoted(out_, text);
}

void Writer::Bytes(std::span<const std::uint8_t> bytes) {
  Separate();
  out_.push_back('"');
  AppendBase64(out_, bytes);
  out_.push_back('"');
}

void Writer::Time(const json::Time& time) {
  if (time.year < 0 || time.year > 9999) {
    Fail(core::Errorf("json: time year {} is outside of range [0,9999]", time.year));
    return;
  }
  if (std::abs(time.offset_minutes) >= 24 * 60) {
    Fail(core::Errorf("json: time zone offset of {} minutes is outside of range (-24h,+24h)", time.offset_minutes));
    return;
  }
  Separate();
  // "2006-01-02T15:04:05.999999999-07:00" at most, quotes included.
  char buffer[40];
  char* p = buffer;
  *p++ = '"';
  p = PutDigits(p, static_cast<unsigned>(time.year), 4);
  *p++ = '-';
  p = PutDigits(p, time.month, 2);
  *p++ = '-';
  p = PutDigits(p, time.day, 2);
  *p++ = 'T';
  p = PutDigits(p, time.hour, 2);
  *p++ = ':';
  p = PutDigits(p, time.minute, 2);
  *p++ = ':';
  p = PutDigits(p, time.second, 2);
  if (time.nanosecond != 0) {
    *p++ = '.';
    p = PutDigits(p, time.nanosecond, 9);
    while (p[-1] == '0') --p;
  }
  if (time.offset_minutes == 0) {
    *p++ = 'Z';
  } else {
    *p++ = time.offset_minutes < 0 ? '-' : '+';
    const unsigned offset = static_cast<unsigned>(std::abs(time.offset_minutes));
    p = PutDigits(p, offset / 60, 2);
    *p++ = ':';
    p = PutDigits(p, offset % 60, 2);
  }
  *p++ = '"';
  out_.append(buffer, p);
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::RenderedKey(std::string_view rendered) {
  Separate();
  out_.append(rendered);
  need_comma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

}  // namespace json
