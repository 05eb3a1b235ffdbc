#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding).

#include <cstdint>
#include <span>
#include <string>

namespace json {

void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace json
