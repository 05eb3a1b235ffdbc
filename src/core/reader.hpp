#pragma once
// Byte streams read piece by piece, so that a large body (an upload, a
// download, a file an exporter produces) never has to sit whole in memory.
//
//   char buffer[64 * 1024];
//   for (;;) {
//     core::Result<std::size_t> got = reader.Read(buffer);
//     if (!got) return got.error();
//     if (*got == 0) break;  // the end
//     use(std::string_view(buffer, *got));
//   }

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace core {

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills the start of `into` with the next bytes and says how many: at
  // least one while the stream lasts, 0 at its end. May wait for them.
  virtual Result<std::size_t> Read(std::span<char> into) = 0;
};

// A stream that holds something to give back (a connection, a task, a file)
// and must be closed by its owner on every way out.
class ReadCloser : public Reader {
 public:
  virtual Error Close() = 0;
};

// Reads a text held elsewhere, which must outlive the reader.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view text) : rest_(text) {}
  Result<std::size_t> Read(std::span<char> into) override;

 private:
  std::string_view rest_;
};

// Copies the start of `text` into `into`, as much as it has room for, and
// says how much: the step of every reader that gives out text it holds.
std::size_t CopyPrefix(std::string_view text, std::span<char> into);

// Reads the stream to its end and hands each piece to `write`; fails with the
// first failure of either side.
Error Copy(Reader& from, const std::function<Error(std::string_view)>& write);

// The whole stream as text: only for streams known to be small.
Result<std::string> ReadAll(Reader& from);

}  // namespace core
