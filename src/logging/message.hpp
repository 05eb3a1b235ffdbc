#pragma once
// How the arguments of the plain and "ln" writes become a message.

#include <fmt/format.h>

#include <concepts>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "logging/field.hpp"

namespace logging::detail {

template <typename T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

// Values a field can hold read as in a line (errors as their text, durations
// in the compact form); anything else as fmt writes it.
template <typename T>
void AppendArgument(std::string& out, const T& arg) {
  if constexpr (StringLike<T>) {
    out += std::string_view(arg);
  } else if constexpr (std::is_constructible_v<FieldValue, const T&>) {
    AppendFieldText(out, FieldValue(arg));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", arg);
  }
}

// A blank only between two neighbours that are both not strings.
template <typename... Args>
std::string Concatenated(const Args&... args) {
  std::string out;
  [[maybe_unused]] bool previous_is_value = false;
  [[maybe_unused]] const auto append = [&]<typename T>(const T& arg) {
    constexpr bool is_value = !StringLike<T>;
    if (is_value && previous_is_value) out += ' ';
    AppendArgument(out, arg);
    previous_is_value = is_value;
  };
  (append(args), ...);
  return out;
}

// Every two neighbours separated by one blank.
template <typename... Args>
std::string Joined(const Args&... args) {
  std::string out;
  [[maybe_unused]] bool first = true;
  [[maybe_unused]] const auto append = [&](const auto& arg) {
    if (!first) out += ' ';
    AppendArgument(out, arg);
    first = false;
  };
  (append(args), ...);
  return out;
}

}  // namespace logging::detail
