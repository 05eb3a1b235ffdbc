#include "tracing/trace_context.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "tracing/header_text.hpp"

namespace tracing {
namespace {

// traceparent: 2 version digits, "-", 32 trace ID digits, "-", 16 parent ID
// digits, "-", 2 flag digits.
constexpr std::size_t kTraceParentSize = 55;
constexpr std::size_t kTraceIdAt = 3;
constexpr std::size_t kParentIdAt = 36;
constexpr std::size_t kFlagsAt = 53;
constexpr std::uint8_t kForbiddenVersion = 0xff;

constexpr std::size_t kMaxTraceStateMembers = 32;
constexpr std::size_t kMaxTraceStateKeySize = 256;

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

template <std::size_t N>
bool ParseLowerHex(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N || !std::all_of(text.begin(), text.end(), IsLowerHexDigit)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    out[i] =
        static_cast<std::uint8_t>(detail::HexDigitValue(text[2 * i]) * 16 + detail::HexDigitValue(text[2 * i + 1]));
  }
  return true;
}

// A key: a lower-case letter or a digit, then up to 255 key characters.
// "@" is one of them like any other: a vendor's "tenant@system" key passes
// whatever the lengths of its parts, and so do keys with no tenant or system.
bool IsTraceStateKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/' || c == '@';
}

bool IsTraceStateKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxTraceStateKeySize) return false;
  const char first = key.front();
  if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return false;
  return std::all_of(key.begin() + 1, key.end(), IsTraceStateKeyChar);
}

// 1 to 256 printable characters other than "," and "=", not ending in a blank.
bool IsTraceStateValue(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

}  // namespace

std::optional<SpanContext> ParseTraceParent(std::string_view value) {
  std::array<std::uint8_t, 1> version;
  if (value.size() < kTraceParentSize || !ParseLowerHex(value.substr(0, 2), version) || value[2] != '-') {
    return std::nullopt;
  }
  if (version[0] == kForbiddenVersion) return std::nullopt;
  const bool exact_size = value.size() == kTraceParentSize;
  if (version[0] == 0 ? !exact_size : !exact_size && value[kTraceParentSize] != '-') return std::nullopt;
  if (value[kParentIdAt - 1] != '-' || value[kFlagsAt - 1] != '-') return std::nullopt;

  SpanContext span;
  std::array<std::uint8_t, 1> flags;
  if (!ParseLowerHex(value.substr(kTraceIdAt, 32), span.trace_id.bytes) ||
      !ParseLowerHex(value.substr(kParentIdAt, 16), span.span_id.bytes) ||
      !ParseLowerHex(value.substr(kFlagsAt, 2), flags) || !span.IsValid()) {
    return std::nullopt;
  }
  span.flags = flags[0] & kSampledFlag;
  span.remote = true;
  return span;
}

std::string FormatTraceParent(const SpanContext& span) {
  return fmt::format("00-{}-{}-{:02x}", span.trace_id.Hex(), span.span_id.Hex(), span.flags & kSampledFlag);
}

std::string ParseTraceState(std::string_view value) {
  std::vector<std::string_view> members;
  std::unordered_set<std::string_view> keys;
  std::size_t count = 0;
  bool parsed = true;
  detail::ForEachPiece(value, ',', [&](std::string_view piece) {
    const std::string_view member = core::Trim(piece, core::kBlanks);
    if (!parsed || member.empty()) return;
    const std::size_t equals = member.find('=');
    const std::string_view key = member.substr(0, equals);
    if (++count > kMaxTraceStateMembers || equals == std::string_view::npos || !IsTraceStateKey(key) ||
        !IsTraceStateValue(member.substr(equals + 1))) {
      parsed = false;
      return;
    }
    if (keys.insert(key).second) members.push_back(member);
  });
  if (!parsed) return {};
  return fmt::format("{}", fmt::join(members, ","));
}

}  // namespace tracing
