#include "config/config_file.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace config {
namespace {

std::string ChildKey(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : fmt::format("{}.{}", parent, name);
}

// The characters after the last dot of the file's name; a dot in a directory name does not count.
std::string_view Extension(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

core::Result<std::string> ReadText(std::string_view path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(std::string(path).c_str(), "rb"), &std::fclose);
  if (!file) return core::Errorf("open {}: {}", path, std::strerror(errno));
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) text.append(buffer, n);
  if (std::ferror(file.get())) return core::Errorf("read {}: {}", path, std::strerror(errno));
  return text;
}

void AddJson(const boost::json::value& value, const std::string& key, FileValues& out) {
  switch (value.kind()) {
    case boost::json::kind::null: return;
    case boost::json::kind::object:
      if (!key.empty()) out[key] = std::nullopt;
      for (const auto& member : value.get_object()) AddJson(member.value(), ChildKey(key, member.key()), out);
      return;
    case boost::json::kind::array: out[key] = std::nullopt; return;
    case boost::json::kind::string: out[key] = std::string(value.get_string()); return;
    case boost::json::kind::bool_: out[key] = value.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out[key] = std::to_string(value.get_int64()); return;
    case boost::json::kind::uint64: out[key] = std::to_string(value.get_uint64()); return;
    case boost::json::kind::double_: out[key] = fmt::format("{}", value.get_double()); return;
  }
}

void AddYaml(const YAML::Node& node, const std::string& key, FileValues& out) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      if (!key.empty()) out[key] = std::nullopt;
      for (const auto& member : node) {
        if (member.first.IsScalar()) AddYaml(member.second, ChildKey(key, member.first.Scalar()), out);
      }
      return;
    case YAML::NodeType::Sequence: out[key] = std::nullopt; return;
    case YAML::NodeType::Scalar: out[key] = node.Scalar(); return;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return;
  }
}

core::Result<FileValues> ParseJson(std::string_view path, const std::string& text) {
  boost::json::error_code ec;
  boost::json::value document = boost::json::parse(text, ec);
  if (ec) return core::Errorf("parse {} as JSON: {}", path, ec.message());
  if (!document.is_object()) return core::Errorf("parse {} as JSON: the top level is not an object", path);
  FileValues values;
  AddJson(document, "", values);
  return values;
}

core::Result<FileValues> ParseYaml(std::string_view path, const std::string& text) {
  YAML::Node document;
  try {
    document = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return core::Errorf("parse {} as YAML: {}", path, e.what());
  }
  if (!document.IsMap() && !document.IsNull()) {
    return core::Errorf("parse {} as YAML: the top level is not a mapping", path);
  }
  FileValues values;
  AddYaml(document, "", values);
  return values;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

core::Result<FileValues> ReadConfigFile(std::string_view path) {
  const std::string_view format = Extension(path);
  if (format != "json" && format != "yaml" && format != "yml") {
    return core::Errorf("unsupported config type \"{}\" of {}", format, path);
  }
  auto text = ReadText(path);
  if (!text) return text.error();
  return format == "json" ? ParseJson(path, *text) : ParseYaml(path, *text);
}

}  // namespace config
