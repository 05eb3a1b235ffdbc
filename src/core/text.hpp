#pragma once
// Text helpers every module shares: trimming, and reading and writing UTF-8.
// Small and inline: the UTF-8 ones run for every character the JSON writer,
// the log formatter and the database layer meet outside ASCII.

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// White space as isspace sees it in the C locale.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// The optional white space of HTTP fields and headers: blanks and horizontal tabs.
inline constexpr std::string_view kBlanks = " \t";

// `text` without the characters of `strip` at either end.
inline std::string_view Trim(std::string_view text, std::string_view strip = kWhiteSpace) {
  const std::size_t first = text.find_first_not_of(strip);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(strip) - first + 1);
}

// What stands in for bytes that are not UTF-8.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

inline bool IsUtf8Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

struct Utf8Sequence {
  std::size_t length = 0;  // 0: the bytes are not a well-formed sequence
  char32_t code_point = 0;
};

// The well-formed UTF-8 sequence at the start of `text` (not empty). Overlong
// forms, surrogates, code points above U+10FFFF and sequences cut short are
// not well-formed; whoever reads on skips one byte then, as the Unicode
// standard recommends for replacing ill-formed input.
inline Utf8Sequence DecodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  char32_t code_point = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range allowed for the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if (!IsUtf8Continuation(byte(i))) return {};
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  return {length, code_point};
}

inline void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The characters of UTF-8 text: every byte that does not continue a sequence.
inline std::size_t CountCodePoints(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += !IsUtf8Continuation(static_cast<unsigned char>(c));
  return count;
}

}  // namespace core
