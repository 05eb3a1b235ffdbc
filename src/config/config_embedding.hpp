#pragma once
// ConfigEmbedding: the loading and printing machinery a configuration record
// embeds. The record lists its settings (key path and member); the machinery
// fills them from the values already in the record (its defaults), a JSON or
// YAML file and the environment, and prints them as env lines, YAML or JSON.

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace config {

// The member of a record that a setting fills; its type decides how text is converted.
using Member = std::variant<std::string*, bool*, std::uint32_t*, std::uint64_t*, std::int64_t*>;

// One setting of a record: its key path, groups and member joined by dots ("http.port").
struct Setting {
  std::string_view key;
  Member member;
  // Printed masked, never in the clear.
  bool secret = false;
};

// A configuration record lists its settings, bound to its own members.
template <typename Record>
concept ConfigRecord = requires(Record& record) {
  { record.Settings() } -> std::same_as<std::vector<Setting>>;
};

class ConfigEmbedding {
 public:
  ConfigEmbedding() = default;
  // The embedding refers to the record it is part of; a copy would still read the original.
  ConfigEmbedding(const ConfigEmbedding&) = delete;
  ConfigEmbedding& operator=(const ConfigEmbedding&) = delete;

  // Fills record: its current values are the defaults, the file at path overrides them
  // and environment variables named env_prefix + "_" + key override both. A file that
  // cannot be read or parsed is logged and skipped; a value that does not convert to its
  // member's type is returned as the error.
  template <ConfigRecord Record>
  core::Error Init(std::string_view path, Record& record, std::string_view env_prefix) {
    return Load(path, [&record] { return record.Settings(); }, env_prefix);
  }

  // The record's current values: "env" lines, "yaml", or indented JSON for any other format.
  std::string Marshal(std::string_view format) const;

 private:
  using SettingsSource = std::function<std::vector<Setting>()>;

  core::Error Load(std::string_view path, SettingsSource settings, std::string_view env_prefix);

  SettingsSource value_;
  std::string env_prefix_;
};

}  // namespace config
