#include "logging/field.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/duration.hpp"

namespace logging {
namespace {

template <typename T>
void AppendChars(std::string& out, T value, auto... format) {
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof(buf), value, format...);
  out.append(buf, result.ptr);
}

// Doubles read as Go's %v writes them: the shortest exact digits, in exponent
// form when the decimal exponent is below -4 or at least 6.
void AppendDouble(std::string& out, double number) {
  if (std::isnan(number)) {
    out += "NaN";
    return;
  }
  if (std::isinf(number)) {
    out += number > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof(buf), number, std::chars_format::scientific);
  const char* e = std::find(buf, result.ptr, 'e');
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), result.ptr, exponent);
  if (exponent < -4 || exponent >= 6) {
    out.append(buf, result.ptr);
  } else {
    AppendChars(out, number, std::chars_format::fixed);
  }
}

}  // namespace

void AppendFieldText(std::string& out, const FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          AppendDouble(out, v);
        } else if constexpr (std::is_same_v<T, core::Error>) {
          out += v ? v.Text() : std::string("<nil>");
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += core::FormatDuration(v);
        } else {
          AppendChars(out, v);
        }
      },
      value.value());
}

Fields::Fields(std::initializer_list<Field> fields) {
  items_.reserve(fields.size());
  for (const Field& field : fields) Set(field.key, field.value);
}

void Fields::Set(std::string key, FieldValue value) {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const Field& field, const std::string& k) { return field.key < k; });
  if (it != items_.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    items_.insert(it, Field{std::move(key), std::move(value)});
  }
}

void Fields::Merge(const Fields& other) {
  for (const Field& field : other) Set(field.key, field.value);
}

const FieldValue* Fields::Find(std::string_view key) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const Field& field, std::string_view k) { return field.key < k; });
  return it != items_.end() && it->key == key ? &it->value : nullptr;
}

}  // namespace logging
