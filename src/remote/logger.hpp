#pragma once
// The logging contract of the platform clients: every record is bound to a
// context, so that it carries that context's trace identifiers.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "core/context.hpp"
#include "logging/level.hpp"
#include "logging/message.hpp"

namespace remote {

class Logger {
 public:
  virtual ~Logger() = default;

#define REMOTE_LOGGER_WRITES(Name, level)                                                                   \
  template <typename... Args>                                                                               \
  void Name##fWithCtx(const core::Context& ctx, fmt::format_string<Args...> format, Args&&... args) const { \
    Write(ctx, level, fmt::format(format, std::forward<Args>(args)...));                                    \
  }
  REMOTE_LOGGER_WRITES(Debug, logging::Level::kDebug)
  REMOTE_LOGGER_WRITES(Error, logging::Level::kError)
  REMOTE_LOGGER_WRITES(Info, logging::Level::kInfo)
  REMOTE_LOGGER_WRITES(Trace, logging::Level::kTrace)
  REMOTE_LOGGER_WRITES(Warning, logging::Level::kWarning)
#undef REMOTE_LOGGER_WRITES

  // The arguments joined into one line, a blank between every two.
#define REMOTE_LOGGER_LINE_WRITES(Name, level)                                \
  template <typename... Args>                                                 \
  void Name##lnWithCtx(const core::Context& ctx, const Args&... args) const { \
    Write(ctx, level, logging::detail::Joined(args...));                      \
  }
  REMOTE_LOGGER_LINE_WRITES(Error, logging::Level::kError)
  REMOTE_LOGGER_LINE_WRITES(Info, logging::Level::kInfo)
  REMOTE_LOGGER_LINE_WRITES(Warning, logging::Level::kWarning)
#undef REMOTE_LOGGER_LINE_WRITES

 protected:
  virtual void Write(const core::Context& ctx, logging::Level level, std::string message) const = 0;
};

// Writes through the process-wide system logger. Lives as long as the process.
const Logger& SystemLogger();

// Writes through the start-up logger (standard error), which shows no
// context. Lives as long as the process.
const Logger& DefaultLogger();

// Discards everything. Lives as long as the process.
const Logger& NopLogger();

}  // namespace remote
