#include "db/utf16.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace db {
namespace {

bool IsHighSurrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::vector<std::uint16_t> Utf8ToUtf16(std::string_view utf8) {
  std::vector<std::uint16_t> out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const core::Utf8Sequence sequence = core::DecodeUtf8(utf8.substr(i));
    // Ill-formed input gives U+FFFD for one byte, as the Unicode standard recommends.
    const char32_t cp = sequence.length > 0 ? sequence.code_point : core::kReplacementCharacter;
    i += std::max<std::size_t>(sequence.length, 1);
    if (cp < 0x10000) {
      out.push_back(static_cast<std::uint16_t>(cp));
    } else {
      out.push_back(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::span<const std::uint16_t> utf16) {
  // Runs for every text value read. Most text is ASCII: it is copied unit by
  // unit up to the first other character, and encoded from there on.
  std::string out(utf16.size(), '\0');
  std::size_t i = 0;
  for (; i < utf16.size() && utf16[i] < 0x80; ++i) out[i] = static_cast<char>(utf16[i]);
  out.resize(i);
  for (; i < utf16.size(); ++i) {
    const std::uint16_t unit = utf16[i];
    if (IsHighSurrogate(unit) && i + 1 < utf16.size() && IsLowSurrogate(utf16[i + 1])) {
      core::AppendUtf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      core::AppendUtf8(out, core::kReplacementCharacter);
    } else {
      core::AppendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace db
