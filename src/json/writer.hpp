#pragma once
// Writer: appends JSON text to one std::string, value by value, with the
// wire rules for text ("<", ">", "&" escaped; invalid UTF-8 as \ufffd),
// numbers (shortest round-trip doubles, exponent below 1e-6 and from 1e21)
// and bytes (standard Base64). It never allocates beyond the output buffer.
//
// A value that JSON cannot carry (a NaN or infinite double unless the writer
// writes those as null, a time outside years 0 to 9999) makes the writer
// fail: it keeps the first failure and its output must then be discarded.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace json {

struct Time;

// What becomes of a NaN or infinite double.
enum class NonFinite {
  kFail,  // the writing fails: JSON has no such number
  kNull,  // written as null
};

class Writer {
 public:
  explicit Writer(std::string& out, NonFinite non_finite = NonFinite::kFail) : out_(out), non_finite_(non_finite) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Null();
  void Bool(bool value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Double(double value);
  void String(std::string_view text);
  void Bytes(std::span<const std::uint8_t> bytes);
  void Time(const json::Time& time);

  void BeginObject();
  void Key(std::string_view key);
  // A key already rendered as `"key":` (escaped, quoted, with its colon).
  void RenderedKey(std::string_view rendered);
  void EndObject();
  void BeginArray();
  void EndArray();

  NonFinite non_finite() const { return non_finite_; }
  void set_non_finite(NonFinite non_finite) { non_finite_ = non_finite; }

  // The first failure; empty while everything could be written.
  const core::Error& error() const { return error_; }

 private:
  void Fail(core::Error error);
  // Writes the comma that separates this value from the previous one.
  void Separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }

  std::string& out_;
  NonFinite non_finite_;
  bool need_comma_ = false;
  core::Error error_;
};

// Appends the JSON string form of text (quotes included) by the wire rules.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace json
