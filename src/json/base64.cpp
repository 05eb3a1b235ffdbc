#include "json/base64.hpp"

namespace json {

void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    *p++ = kAlphabet[group >> 18];
    *p++ = kAlphabet[group >> 12 & 0x3F];
    *p++ = kAlphabet[group >> 6 & 0x3F];
    *p++ = kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
  *p++ = kAlphabet[group >> 18];
  *p++ = kAlphabet[group >> 12 & 0x3F];
  *p++ = rest == 2 ? kAlphabet[group >> 6 & 0x3F] : '=';
  *p++ = '=';
}

}  // namespace json
