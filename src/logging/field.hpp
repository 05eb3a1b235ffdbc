#pragma once
// Named values that a log record carries beside its message.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace logging {

// One field value. Integers keep their signedness; every std::chrono duration
// is held in nanoseconds and written in the compact duration form.
class FieldValue {
 public:
  using Variant = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, core::Error,
                               std::chrono::nanoseconds>;

  FieldValue(std::string text) : value_(std::move(text)) {}
  FieldValue(std::string_view text) : value_(std::string(text)) {}
  FieldValue(const char* text) : value_(std::string(text)) {}
  FieldValue(bool flag) : value_(flag) {}
  template <std::signed_integral T>
  FieldValue(T number) : value_(static_cast<std::int64_t>(number)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FieldValue(T number) : value_(static_cast<std::uint64_t>(number)) {}
  FieldValue(double number) : value_(number) {}
  FieldValue(core::Error err) : value_(std::move(err)) {}
  template <typename Rep, typename Period>
  FieldValue(std::chrono::duration<Rep, Period> d)
      : value_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  const Variant& value() const { return value_; }
  friend bool operator==(const FieldValue&, const FieldValue&) = default;

 private:
  Variant value_;
};

// The plain text of a value: numbers in decimal, errors as their text ("<nil>"
// for no error), durations in the compact form.
void AppendFieldText(std::string& out, const FieldValue& value);

struct Field {
  std::string key;
  FieldValue value;
};

// Fields kept sorted by key in ascending byte order, one value per key: the
// order in which a line lists them.
class Fields {
 public:
  Fields() = default;
  Fields(std::initializer_list<Field> fields);

  // Adds the field or replaces the value under its key.
  void Set(std::string key, FieldValue value);
  // Adds every field of `other`, replacing values under equal keys.
  void Merge(const Fields& other);
  const FieldValue* Find(std::string_view key) const;

  void Reserve(std::size_t n) { items_.reserve(n); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  friend bool operator==(const Fields&, const Fields&) = default;

 private:
  std::vector<Field> items_;
};

}  // namespace logging
