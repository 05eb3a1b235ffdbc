#pragma once
// Any: a decoded JSON value of a field that may hold any JSON value. Numbers
// are always doubles, as the wire protocol reads them; objects keep their
// members in ascending key order (the order they are written in).

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace json {

struct Any;
using Array = std::vector<Any>;
using Object = std::map<std::string, Any>;

struct Any {
  using Variant = std::variant<std::nullptr_t, bool, double, std::string, Array, Object>;
  Variant value = nullptr;

  Any() = default;
  Any(std::nullptr_t) {}
  Any(bool b) : value(b) {}
  Any(double d) : value(d) {}
  Any(int i) : value(static_cast<double>(i)) {}
  Any(std::string s) : value(std::move(s)) {}
  Any(const char* s) : value(std::string(s)) {}
  Any(Array a) : value(std::move(a)) {}
  Any(Object o) : value(std::move(o)) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(value); }
  template <typename T>
  const T* Get() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const Any&, const Any&) = default;
};

}  // namespace json
