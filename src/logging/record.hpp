#pragma once
// A record while it is written: a private copy of the entry's fields, so that
// what the formatters add never reaches the entry it came from.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "logging/field.hpp"
#include "logging/level.hpp"

namespace logging {

class Formatter;

struct Record {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string message;
  Fields fields;
  std::optional<core::Context> context;
  // The formatter of the logger that produced the record; destinations format with it.
  const Formatter* formatter = nullptr;
  // The record as the formatter wrote it, while the logger hands it to its
  // destinations: formatted once for all of them (see FormattedLine).
  std::optional<std::string_view> line;
  core::Error line_error;
};

}  // namespace logging
