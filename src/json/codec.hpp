#pragma once
// Reading records from request bodies and writing records as JSON.
//
//   GetRowsRequest request;
//   if (core::Error err = json::Read(body, request)) ...;
//
//   std::string out;
//   if (core::Error err = json::Write(out, response)) ...;
//
// Reading: the first JSON value of the body is read; what follows is
// ignored. A key fills the field whose key equals it, else the field whose
// key equals it ignoring ASCII letter case; unknown keys are ignored; null
// leaves the zero value (an absent optional, an empty list, a null Any). A
// value of the wrong kind, a fraction or an out-of-range number for an
// integer field, is an error naming the field's path.
//
// Writing: every field in declaration order; an absent optional as null (or
// not at all when its field says Absent::kOmit), a list as [] when empty.
// Types of other modules are written by a WriteJson (Writer&, const T&) found
// by argument-dependent lookup.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "json/any.hpp"
#include "json/document.hpp"
#include "json/fields.hpp"
#include "json/rows.hpp"
#include "json/scalar.hpp"
#include "json/writer.hpp"

namespace json {

void WriteJson(Writer& writer, const Any& value);

// The state of one reading: where in the body it is, and its failure.
class Reader {
 public:
  void Enter(std::string_view key) { path_.push_back({key, 0, false}); }
  void Enter(std::size_t index) { path_.push_back({{}, index, true}); }
  void Leave() { path_.pop_back(); }

  // Records that `found` is not what the field takes; returns false.
  bool WrongKind(Node found, std::string_view expected);
  // Records that the number `found` does not fit the field; returns false.
  bool OutOfRange(Node found, std::string_view expected);

  const core::Error& error() const { return error_; }

 private:
  struct Step {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  std::string Path() const;

  std::vector<Step> path_;
  core::Error error_;
};

bool ReadJson(Reader& reader, Node node, std::string& out);
bool ReadJson(Reader& reader, Node node, bool& out);
bool ReadJson(Reader& reader, Node node, std::uint64_t& out);
bool ReadJson(Reader& reader, Node node, Any& out);
// Integers that are signed and at most 64 bits wide.
bool ReadSignedInteger(Reader& reader, Node node, std::int64_t min, std::int64_t max, std::string_view expected,
                       std::int64_t& out);

// The index of the field whose key matches, or -1.
int FindField(std::string_view key, const std::string_view* field_keys, std::size_t count);

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
constexpr std::string_view kIntegerKind = sizeof(T) == 1   ? "an 8-bit integer"
                                          : sizeof(T) == 2 ? "a 16-bit integer"
                                          : sizeof(T) == 4 ? "a 32-bit integer"
                                                           : "a 64-bit integer";

}  // namespace detail

template <typename T>
bool ReadValue(Reader& reader, Node node, T& out);

template <Record T>
bool ReadRecord(Reader& reader, Node node, T& out) {
  if (node.kind() != Kind::kObject) return reader.WrongKind(node, "an object");
  static constexpr auto kFields = T::JsonFields();
  static constexpr auto kKeys = std::apply(
      [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.key...}; }, kFields);
  for (const auto& [key, value] : node.members()) {
    const int index = FindField(key, kKeys.data(), kKeys.size());
    if (index < 0) continue;
    reader.Enter(kKeys[index]);
    const bool ok = std::apply(
        [&](const auto&... field) {
          int i = 0;
          bool read = true;
          ((i++ == index ? (read = ReadValue(reader, value, out.*field.member)) : false), ...);
          return read;
        },
        kFields);
    if (!ok) return false;
    reader.Leave();
  }
  return true;
}

template <typename T>
bool ReadValue(Reader& reader, Node node, T& out) {
  if (node.kind() == Kind::kNull) {
    if constexpr (detail::IsOptional<T>::value || detail::IsVector<T>::value || std::is_same_v<T, Any>) out = T{};
    return true;
  }
  if constexpr (detail::IsOptional<T>::value) {
    return ReadValue(reader, node, out.emplace());
  } else if constexpr (detail::IsVector<T>::value) {
    if (node.kind() != Kind::kArray) return reader.WrongKind(node, "an array");
    out.clear();
    for (Node element : node.elements()) {
      reader.Enter(out.size());
      if (!ReadValue(reader, element, out.emplace_back())) return false;
      reader.Leave();
    }
    return true;
  } else if constexpr (Record<T>) {
    return ReadRecord(reader, node, out);
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> value{};
    if (!ReadValue(reader, node, value)) return false;
    out = static_cast<T>(value);
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t value = 0;
    if (!ReadSignedInteger(reader, node, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           detail::kIntegerKind<T>, value)) {
      return false;
    }
    out = static_cast<T>(value);
    return true;
  } else {
    return ReadJson(reader, node, out);
  }
}

// Reads the first JSON value of body into out.
template <typename T>
core::Error Read(std::string_view body, T& out) {
  core::Result<Document> document = Document::Parse(body);
  if (!document) return document.error();
  Reader reader;
  ReadValue(reader, document->root(), out);
  return reader.error();
}

template <typename T>
void WriteValue(Writer& writer, const T& value);

template <typename Field, typename Member>
void WriteField(Writer& writer, const Field& field, const Member& member) {
  if constexpr (detail::IsOptional<Member>::value) {
    if (!member && field.absent == Absent::kOmit) return;
  }
  writer.Key(field.key);
  WriteValue(writer, member);
}

template <typename T>
void WriteValue(Writer& writer, const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    writer.Null();
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.Bool(value);
  } else if constexpr (std::is_enum_v<T>) {
    WriteValue(writer, static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    writer.Int(value);
  } else if constexpr (std::is_integral_v<T>) {
    writer.Uint(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    writer.Double(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    writer.String(value);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    writer.Bytes(value);
  } else if constexpr (std::is_same_v<T, Time>) {
    writer.Time(value);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      WriteValue(writer, *value);
    } else {
      writer.Null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    writer.BeginArray();
    for (const auto& element : value) WriteValue(writer, element);
    writer.EndArray();
  } else if constexpr (std::is_same_v<T, Object>) {
    writer.BeginObject();
    for (const auto& [key, member] : value) {
      writer.Key(key);
      WriteValue(writer, member);
    }
    writer.EndObject();
  } else if constexpr (Record<T>) {
    writer.BeginObject();
    std::apply([&](const auto&... field) { (WriteField(writer, field, value.*field.member), ...); }, T::JsonFields());
    writer.EndObject();
  } else {
    WriteJson(writer, value);
  }
}

struct WriteOptions {
  NonFinite non_finite = NonFinite::kFail;
};

// Appends the JSON form of value to out. On failure out is left as it was.
template <typename T>
core::Error Write(std::string& out, const T& value, WriteOptions options = {}) {
  const std::size_t start = out.size();
  Writer writer(out, options.non_finite);
  WriteValue(writer, value);
  if (writer.error()) {
    out.resize(start);
    return writer.error();
  }
  return {};
}

}  // namespace json
