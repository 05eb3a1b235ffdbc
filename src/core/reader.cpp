#include "core/reader.hpp"

#include <algorithm>
#include <array>

namespace core {
namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;

}  // namespace

std::size_t CopyPrefix(std::string_view text, std::span<char> into) {
  const std::size_t n = std::min(into.size(), text.size());
  std::copy_n(text.data(), n, into.data());
  return n;
}

Result<std::size_t> StringReader::Read(std::span<char> into) {
  const std::size_t n = CopyPrefix(rest_, into);
  rest_.remove_prefix(n);
  return n;
}

Error Copy(Reader& from, const std::function<Error(std::string_view)>& write) {
  std::array<char, kCopyBuffer> buffer;
  for (;;) {
    Result<std::size_t> got = from.Read(buffer);
    if (!got) return got.error();
    if (*got == 0) return {};
    if (Error err = write(std::string_view(buffer.data(), *got))) return err;
  }
}

Result<std::string> ReadAll(Reader& from) {
  std::string text;
  Error err = Copy(from, [&text](std::string_view piece) {
    text.append(piece);
    return Error();
  });
  if (err) return err;
  return text;
}

}  // namespace core
