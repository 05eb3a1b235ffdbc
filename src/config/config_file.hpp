#pragma once
// Reading a configuration file into plain values by key path.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace config {

// Configuration keys are matched without regard to letter case.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// The file's values by key path ("http.port"), each in its plain text form (strings as they
// are, numbers in decimal, booleans as true or false). A group or a list has no plain form:
// its entry is empty. Null values are left out.
using FileValues = std::map<std::string, std::optional<std::string>, CaseInsensitiveLess>;

// Reads the file at path in the format the extension of its name gives: "json", "yaml" or "yml".
core::Result<FileValues> ReadConfigFile(std::string_view path);

}  // namespace config
