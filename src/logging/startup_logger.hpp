#pragma once
// The start-up logger: the logging facility's own standard logger, separate
// from the system logger. It writes level, time and message of each record to
// standard error and serves before the system logger is initialised.

#include <string_view>

#include "logging/level.hpp"

namespace logging {

// One line on standard error: level=<name> time="<RFC 3339>" msg="<message>".
void StartupLog(Level level, std::string_view message);

}  // namespace logging
