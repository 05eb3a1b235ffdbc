#pragma once
// The writes at a given or a named level, shared by Entry and SystemLogger.
// The level check comes first: a disabled level neither copies nor formats.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "logging/level.hpp"
#include "logging/message.hpp"

namespace logging {

// Derived provides Enabled(Level), Write(Level, std::string) and
// [[noreturn]] Terminate(Level, std::string) for fatal and panic.
template <typename Derived>
class LevelWrites {
 public:
  // Plain: arguments concatenated, a blank only between two non-strings.
  template <typename... Args>
  void Log(Level level, const Args&... args) const {
    if (self().Enabled(level)) self().Write(level, detail::Concatenated(args...));
  }
  template <typename... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (self().Enabled(level)) self().Write(level, fmt::format(format, std::forward<Args>(args)...));
  }
  // Arguments joined with single blanks.
  template <typename... Args>
  void Logln(Level level, const Args&... args) const {
    if (self().Enabled(level)) self().Write(level, detail::Joined(args...));
  }

#define LOGGING_NAMED_LEVEL_WRITES(Name, level)                            \
  template <typename... Args>                                              \
  void Name(const Args&... args) const {                                   \
    Log(level, args...);                                                   \
  }                                                                        \
  template <typename... Args>                                              \
  void Name##f(fmt::format_string<Args...> format, Args&&... args) const { \
    Logf(level, format, std::forward<Args>(args)...);                      \
  }                                                                        \
  template <typename... Args>                                              \
  void Name##ln(const Args&... args) const {                               \
    Logln(level, args...);                                                 \
  }

  LOGGING_NAMED_LEVEL_WRITES(Trace, Level::kTrace)
  LOGGING_NAMED_LEVEL_WRITES(Debug, Level::kDebug)
  LOGGING_NAMED_LEVEL_WRITES(Info, Level::kInfo)
  LOGGING_NAMED_LEVEL_WRITES(Print, Level::kInfo)
  LOGGING_NAMED_LEVEL_WRITES(Warn, Level::kWarning)
  LOGGING_NAMED_LEVEL_WRITES(Warning, Level::kWarning)
  LOGGING_NAMED_LEVEL_WRITES(Error, Level::kError)
#undef LOGGING_NAMED_LEVEL_WRITES

  // Fatal writes, then ends the process with status 1; Panic writes, then
  // throws core::Abort with the message. Both end the caller even when their
  // level is disabled.
#define LOGGING_TERMINAL_WRITES(Name, level)                                            \
  template <typename... Args>                                                           \
  [[noreturn]] void Name(const Args&... args) const {                                   \
    self().Terminate(level, detail::Concatenated(args...));                             \
  }                                                                                     \
  template <typename... Args>                                                           \
  [[noreturn]] void Name##f(fmt::format_string<Args...> format, Args&&... args) const { \
    self().Terminate(level, fmt::format(format, std::forward<Args>(args)...));          \
  }                                                                                     \
  template <typename... Args>                                                           \
  [[noreturn]] void Name##ln(const Args&... args) const {                               \
    self().Terminate(level, detail::Joined(args...));                                   \
  }

  LOGGING_TERMINAL_WRITES(Fatal, Level::kFatal)
  LOGGING_TERMINAL_WRITES(Panic, Level::kPanic)
#undef LOGGING_TERMINAL_WRITES

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace logging
