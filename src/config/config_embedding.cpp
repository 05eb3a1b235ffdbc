#include "config/config_embedding.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <concepts>
#include <cstdlib>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/config_file.hpp"
#include "logging/startup_logger.hpp"

namespace config {
namespace {

constexpr std::string_view kMergeFailed = "tools ConfigEmbedding Init MergeInConfig failed";
constexpr std::string_view kUnmarshalFailed = "tools ConfigEmbedding Init Unmarshal failed";
// The same for every secret, so that it reveals neither the length nor whether one is set.
constexpr std::string_view kMask = "********";

// A setting's new value, held until every setting has converted so that a failure changes nothing.
using Value = std::variant<std::string, bool, std::uint32_t, std::uint64_t, std::int64_t>;

// The environment variable that overrides key: "http.port" with prefix "app" is APP_HTTP_PORT.
std::string EnvName(std::string_view prefix, std::string_view key) {
  std::string name = fmt::format("{}_{}", prefix, key);
  for (char& c : name) c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

template <typename Number>
std::string NumberKind() {
  return fmt::format("{} {}-bit decimal number", std::is_signed_v<Number> ? "a signed" : "an unsigned",
                     8 * sizeof(Number));
}

core::Error Parse(std::string_view, const std::string& text, std::string& out) {
  out = text;
  return {};
}

// The spellings Go's strconv.ParseBool accepts, which operators of the platform are used to;
// set but empty means false.
core::Error Parse(std::string_view key, std::string_view text, bool& out) {
  constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::array<std::string_view, 7> kFalse = {"", "0", "f", "F", "FALSE", "false", "False"};
  out = std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end();
  if (out || std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) return {};
  return core::Errorf("{}: \"{}\" is not a boolean", key, text);
}

// Set but empty means zero.
template <std::integral Number>
core::Error Parse(std::string_view key, std::string_view text, Number& out) {
  out = 0;
  if (text.empty()) return {};
  const char* end = text.data() + text.size();
  const auto [last, ec] = std::from_chars(text.data(), end, out);
  if (ec == std::errc::result_out_of_range) {
    return core::Errorf("{}: \"{}\" is out of range for {}", key, text, NumberKind<Number>());
  }
  if (ec != std::errc() || last != end) return core::Errorf("{}: \"{}\" is not {}", key, text, NumberKind<Number>());
  return {};
}

core::Error Convert(const Setting& setting, const std::string& text, Value& value) {
  return std::visit(
      [&](auto* member) {
        std::remove_pointer_t<decltype(member)> parsed{};
        core::Error err = Parse(setting.key, text, parsed);
        value = std::move(parsed);
        return err;
      },
      setting.member);
}

void Store(const Member& member, Value value) {
  std::visit([&](auto* target) { *target = std::get<std::remove_pointer_t<decltype(target)>>(std::move(value)); },
             member);
}

// The text that overrides a setting's default: its environment variable, even when set but
// empty, else the file's value. Empty when neither has one.
core::Result<std::optional<std::string>> OverridingText(const Setting& setting, const FileValues& file,
                                                        std::string_view env_prefix) {
  if (const char* env = std::getenv(EnvName(env_prefix, setting.key).c_str())) return std::optional<std::string>(env);
  const auto found = file.find(setting.key);
  if (found == file.end()) return std::optional<std::string>();
  if (!found->second) return core::Errorf("{}: a group or a list where a value belongs", setting.key);
  return found->second;
}

// A member's value as printed: its plain text, and whether it is a string (quoted in JSON and YAML).
struct Leaf {
  std::string text;
  bool is_string = false;
};

Leaf LeafOf(const Setting& setting) {
  if (setting.secret) return {std::string(kMask), true};
  return std::visit(
      [](auto* member) -> Leaf {
        using T = std::remove_pointer_t<decltype(member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return {*member, true};
        } else if constexpr (std::is_same_v<T, bool>) {
          return {*member ? "true" : "false"};
        } else {
          return {std::to_string(*member)};
        }
      },
      setting.member);
}

// The record as a tree: a group is a node named by its key, a member a leaf; children in
// ascending byte order of their names.
struct Node {
  std::optional<Leaf> leaf;
  std::map<std::string, Node> children;
};

Node Tree(const std::vector<Setting>& settings) {
  Node root;
  // The embedded base shows as a group with nothing in it.
  root.children["ConfigEmbedding"];
  for (const Setting& setting : settings) {
    Node* node = &root;
    for (std::string_view rest = setting.key;;) {
      const auto dot = rest.find('.');
      node = &node->children[std::string(rest.substr(0, dot))];
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    node->leaf = LeafOf(setting);
  }
  return root;
}

std::string EnvLines(const std::vector<Setting>& settings, std::string_view env_prefix) {
  std::string out;
  for (const Setting& setting : settings) {
    out += fmt::format("{}={}\n", EnvName(env_prefix, setting.key), LeafOf(setting).text);
  }
  return out;
}

void AppendJson(const Node& node, std::size_t depth, std::string& out) {
  if (node.leaf) {
    out += node.leaf->is_string ? boost::json::serialize(boost::json::string_view(node.leaf->text)) : node.leaf->text;
    return;
  }
  if (node.children.empty()) {
    out += "{}";
    return;
  }
  const std::string indent(4 * (depth + 1), ' ');
  std::string_view separator = "{\n";
  for (const auto& [name, child] : node.children) {
    out += separator;
    out += indent + boost::json::serialize(boost::json::string_view(name)) + ": ";
    AppendJson(child, depth + 1, out);
    separator = ",\n";
  }
  out += '\n' + std::string(4 * depth, ' ') + '}';
}

void EmitYaml(const Node& node, YAML::Emitter& out) {
  if (node.leaf) {
    // Quoted, so that a string such as "5672" or "true" reads back as a string.
    if (node.leaf->is_string) out << YAML::DoubleQuoted;
    out << node.leaf->text;
    return;
  }
  if (node.children.empty()) out << YAML::Flow;
  out << YAML::BeginMap;
  for (const auto& [name, child] : node.children) {
    out << YAML::Key << name << YAML::Value;
    EmitYaml(child, out);
  }
  out << YAML::EndMap;
}

}  // namespace

core::Error ConfigEmbedding::Load(std::string_view path, SettingsSource settings, std::string_view env_prefix) {
  value_ = std::move(settings);
  env_prefix_ = env_prefix;

  FileValues file;
  if (auto read = ReadConfigFile(path)) {
    file = std::move(*read);
  } else {
    logging::StartupLog(logging::Level::kError, core::Wrap(std::string(kMergeFailed), read.error()).Text());
  }

  std::vector<std::pair<Member, Value>> values;
  for (const Setting& setting : value_()) {
    auto text = OverridingText(setting, file, env_prefix_);
    if (!text) return core::Wrap(std::string(kUnmarshalFailed), text.error());
    if (!*text) continue;
    Value value;
    if (auto err = Convert(setting, **text, value)) return core::Wrap(std::string(kUnmarshalFailed), err);
    values.emplace_back(setting.member, std::move(value));
  }
  for (auto& [member, value] : values) Store(member, std::move(value));

  logging::StartupLog(logging::Level::kInfo, fmt::format("Using config file: {}", path));
  return {};
}

std::string ConfigEmbedding::Marshal(std::string_view format) const {
  if (!value_) return "error while decode config struct";
  const std::vector<Setting> settings = value_();
  if (format == "env") return EnvLines(settings, env_prefix_);
  const Node tree = Tree(settings);
  if (format == "yaml") {
    YAML::Emitter out;
    EmitYaml(tree, out);
    return out.c_str();
  }
  std::string out;
  AppendJson(tree, 0, out);
  return out;
}

}  // namespace config
