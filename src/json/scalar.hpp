#pragma once
// Scalar: one value of a result row, as the database layer delivers it and
// as it is written into a row object.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace json {

// Raw bytes; written as standard Base64 text.
using Bytes = std::vector<std::uint8_t>;

// A civil date and time with the zone offset it is shown in. Written in
// RFC 3339 form: fractional seconds only when not zero, "Z" for offset 0.
struct Time {
  std::int32_t year = 1;
  std::uint8_t month = 1;  // 1 to 12
  std::uint8_t day = 1;    // 1 to 31
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;     // 0 to 999'999'999
  std::int32_t offset_minutes = 0;  // east of UTC

  friend bool operator==(const Time&, const Time&) = default;
};

struct Scalar {
  // Text holds the bytes as delivered; invalid UTF-8 is replaced when written.
  using Variant = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Bytes, Time>;
  Variant value = nullptr;

  Scalar() = default;
  Scalar(std::nullptr_t) {}
  Scalar(bool b) : value(b) {}
  Scalar(std::int64_t i) : value(i) {}
  Scalar(int i) : value(static_cast<std::int64_t>(i)) {}
  Scalar(double d) : value(d) {}
  Scalar(std::string s) : value(std::move(s)) {}
  Scalar(const char* s) : value(std::string(s)) {}
  Scalar(Bytes b) : value(std::move(b)) {}
  Scalar(Time t) : value(t) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(value); }
  template <typename T>
  const T* Get() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const Scalar&, const Scalar&) = default;
};

}  // namespace json
