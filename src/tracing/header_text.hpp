#pragma once
// Internal to the tracing module: text helpers shared by the parsers of
// header values and of the resource environment variable.

#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"  // Trim with core::kBlanks: the optional white space of headers

namespace tracing::detail {

// Calls fn with every piece of text between separators, empty ones included.
template <typename Fn>
void ForEachPiece(std::string_view text, char separator, Fn&& fn) {
  while (true) {
    const std::size_t end = text.find(separator);
    fn(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// Decodes %XX escapes (either case of hexadecimal digit); nullopt when an
// escape is cut short or not hexadecimal.
std::optional<std::string> PercentDecode(std::string_view text);

// The value of one hexadecimal digit of either case, or -1.
int HexDigitValue(char c);

}  // namespace tracing::detail
