#pragma once
// UTF-8 <-> UTF-16, the encoding of ODBC's wide calls. Ill-formed input
// (a stray byte, a lone surrogate) becomes U+FFFD instead of failing.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace db {

std::vector<std::uint16_t> Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::span<const std::uint16_t> utf16);

}  // namespace db
