#pragma once
// ValueStream: JSON values read one after another from a byte stream, with
// optional white space between them (newline-delimited JSON fits). Only the
// value being read is held in memory, so a stream of any length can be read.
//
//   json::ValueStream values(body);
//   std::vector<Column> columns;
//   if (core::Error err = values.Decode(columns)) ...;   // ErrEndOfValues() when there is none
//   for (;;) {
//     core::Result<bool> got = values.DecodeNext(row);    // false at the end
//     ...
//   }

#include <optional>
#include <string>

#include "core/reader.hpp"
#include "core/result.hpp"
#include "json/codec.hpp"

namespace json {

// "EOF": Decode found no value before the end of the stream.
const core::Error& ErrEndOfValues();

class ValueStream {
 public:
  // The reader must outlive the stream.
  explicit ValueStream(core::Reader& from) : from_(from) {}

  // The text of the next value; nothing at the end of the stream (only white
  // space left). A value the stream ends in the middle of is an error.
  core::Result<std::optional<std::string>> Next();

  // Reads the next value into out (see json::Read); false at the end of the stream.
  template <typename T>
  core::Result<bool> DecodeNext(T& out) {
    core::Result<std::optional<std::string>> text = Next();
    if (!text) return text.error();
    if (!*text) return false;
    if (core::Error err = Read(**text, out)) return err;
    return true;
  }

  // Reads the next value into out; ErrEndOfValues() when there is none.
  template <typename T>
  core::Error Decode(T& out) {
    core::Result<bool> got = DecodeNext(out);
    if (!got) return got.error();
    return *got ? core::Error() : ErrEndOfValues();
  }

 private:
  // The byte at pos_, reading more when needed; nothing at the end.
  core::Result<std::optional<char>> Peek();

  core::Reader& from_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

}  // namespace json
