#pragma once
// The value of one column of one row, in the form the driver delivers it.

#include <chrono>
#include <string>
#include <variant>

namespace db {

// An exact decimal number as text in plain notation: no exponent, no
// trailing fraction zeros, a leading zero before the point ("12.5", "-0.5").
// Text that is no decimal number (a PostgreSQL "NaN") is kept as it came.
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

// Raw bytes, not necessarily valid UTF-8.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// Civil date and time fields as the driver gives them, in the session's zone.
struct TimePoint {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

// A fixed span of time (an interval day to second).
using Span = std::chrono::nanoseconds;

// Text is UTF-8; std::monostate is SQL NULL.
using Value = std::variant<std::monostate, std::string, Number, double, Bytes, TimePoint, Span>;

inline bool IsNull(const Value& value) { return std::holds_alternative<std::monostate>(value); }

}  // namespace db
