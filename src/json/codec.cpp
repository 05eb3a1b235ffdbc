#include "json/codec.hpp"

#include <cmath>

namespace json {
namespace {

std::string Describe(Node node) {
  switch (node.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "a boolean";
    case Kind::kNumber:
      return fmt::format("the number {}", node.text());
    case Kind::kString:
      return "a string";
    case Kind::kArray:
      return "an array";
    case Kind::kObject:
      return "an object";
  }
  return "a value";
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool ReadAny(Reader& reader, Node node, Any& out) {
  switch (node.kind()) {
    case Kind::kNull:
      out = nullptr;
      return true;
    case Kind::kBool:
      out = node.boolean();
      return true;
    case Kind::kNumber:
      if (std::isinf(node.number())) return reader.OutOfRange(node, "a double");
      out = node.number();
      return true;
    case Kind::kString:
      out = std::string(node.text());
      return true;
    case Kind::kArray: {
      Array array;
      for (Node element : node.elements()) {
        reader.Enter(array.size());
        if (!ReadAny(reader, element, array.emplace_back())) return false;
        reader.Leave();
      }
      out = std::move(array);
      return true;
    }
    case Kind::kObject: {
      Object object;
      for (const auto& [key, value] : node.members()) {
        // A repeated key: the last one wins.
        reader.Enter(key);
        if (!ReadAny(reader, value, object[std::string(key)])) return false;
        reader.Leave();
      }
      out = std::move(object);
      return true;
    }
  }
  return true;
}

}  // namespace

std::string Reader::Path() const {
  if (path_.empty()) return "body";
  std::string path = "field \"";
  for (const Step& step : path_) {
    if (step.is_index) {
      fmt::format_to(std::back_inserter(path), "[{}]", step.index);
    } else {
      if (path.back() != '"') path.push_back('.');
      path.append(step.key);
    }
  }
  path.push_back('"');
  return path;
}

bool Reader::WrongKind(Node found, std::string_view expected) {
  error_ = core::Errorf("json: {}: expected {}, got {}", Path(), expected, Describe(found));
  return false;
}

bool Reader::OutOfRange(Node found, std::string_view expected) {
  error_ = core::Errorf("json: {}: the number {} is out of range for {}", Path(), found.text(), expected);
  return false;
}

int FindField(std::string_view key, const std::string_view* field_keys, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (field_keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (EqualIgnoringAsciiCase(field_keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

bool ReadJson(Reader& reader, Node node, std::string& out) {
  if (node.kind() != Kind::kString) return reader.WrongKind(node, "a string");
  out.assign(node.text());
  return true;
}

bool ReadJson(Reader& reader, Node node, bool& out) {
  if (node.kind() != Kind::kBool) return reader.WrongKind(node, "a boolean");
  out = node.boolean();
  return true;
}

bool ReadJson(Reader& reader, Node node, std::uint64_t& out) {
  constexpr std::string_view kExpected = "an unsigned 64-bit integer";
  if (node.kind() != Kind::kNumber) return reader.WrongKind(node, kExpected);
  switch (node.number_form()) {
    case NumberForm::kUint64:
      out = node.uint64();
      return true;
    case NumberForm::kInt64:
      if (node.int64() < 0) return reader.OutOfRange(node, kExpected);
      out = static_cast<std::uint64_t>(node.int64());
      return true;
    case NumberForm::kOther:
      break;
  }
  return reader.WrongKind(node, kExpected);
}

bool ReadSignedInteger(Reader& reader, Node node, std::int64_t min, std::int64_t max, std::string_view expected,
                       std::int64_t& out) {
  if (node.kind() != Kind::kNumber) return reader.WrongKind(node, expected);
  switch (node.number_form()) {
    case NumberForm::kInt64:
      if (node.int64() < min || node.int64() > max) return reader.OutOfRange(node, expected);
      out = node.int64();
      return true;
    case NumberForm::kUint64:
      return reader.OutOfRange(node, expected);
    case NumberForm::kOther:
      break;
  }
  return reader.WrongKind(node, expected);
}

bool ReadJson(Reader& reader, Node node, Any& out) { return ReadAny(reader, node, out); }

void WriteJson(Writer& writer, const Any& value) {
  std::visit([&](const auto& v) { WriteValue(writer, v); }, value.value);
}

}  // namespace json
