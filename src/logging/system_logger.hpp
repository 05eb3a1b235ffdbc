#pragma once
// The process-wide system logger. It exists from the start of the process and
// writes nowhere until DefaultSystemLoggerInit installs the file and standard
// output; any task may log through it at any time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/entry.hpp"
#include "logging/formatter.hpp"
#include "logging/hook.hpp"
#include "logging/level_writes.hpp"
#include "logging/logger_core.hpp"

namespace logging {

class SystemLogger : public LevelWrites<SystemLogger> {
 public:
  // A fresh core (threshold info, no destinations) and an entry with no fields.
  SystemLogger();
  SystemLogger(const SystemLogger&) = delete;
  SystemLogger& operator=(const SystemLogger&) = delete;

  // The entry every operation starts from; replaced as a whole, so a logging
  // call works on the entry it read.
  std::shared_ptr<const Entry> CurrentEntry() const;
  // The entry must belong to this logger's core.
  void ReplaceEntry(Entry entry);
  LoggerCore& Core() const { return *core_; }
  // Whether a record at this level would be written at all.
  bool Enabled(Level level) const { return core_->Enabled(level); }

#define LOGGING_CONTEXT_WRITES(Name, level)                                                                 \
  template <typename... Args>                                                                               \
  void Name##fWithCtx(const core::Context& ctx, fmt::format_string<Args...> format, Args&&... args) const { \
    if (Enabled(level)) WriteWithContext(ctx, level, fmt::format(format, std::forward<Args>(args)...));     \
  }                                                                                                         \
  template <typename... Args>                                                                               \
  void Name##lnWithCtx(const core::Context& ctx, const Args&... args) const {                               \
    if (Enabled(level)) WriteWithContext(ctx, level, detail::Joined(args...));                              \
  }

  // Each writes one record bound to ctx, so that it carries ctx's trace ID.
  LOGGING_CONTEXT_WRITES(Trace, Level::kTrace)
  LOGGING_CONTEXT_WRITES(Debug, Level::kDebug)
  LOGGING_CONTEXT_WRITES(Info, Level::kInfo)
  LOGGING_CONTEXT_WRITES(Warning, Level::kWarning)
  LOGGING_CONTEXT_WRITES(Error, Level::kError)
#undef LOGGING_CONTEXT_WRITES

  // One record bound to ctx with the message as it is.
  void LogWithCtx(const core::Context& ctx, Level level, std::string message) const {
    if (Enabled(level)) WriteWithContext(ctx, level, std::move(message));
  }

  Entry WithField(std::string key, FieldValue value) const {
    return CurrentEntry()->WithField(std::move(key), std::move(value));
  }
  Entry WithFields(const Fields& fields) const { return CurrentEntry()->WithFields(fields); }
  Entry WithError(core::Error err) const { return CurrentEntry()->WithError(std::move(err)); }
  Entry WithContext(core::Context ctx) const { return CurrentEntry()->WithContext(std::move(ctx)); }
  Entry WithTime(std::chrono::system_clock::time_point time) const { return CurrentEntry()->WithTime(time); }
  Entry Dup() const { return CurrentEntry()->Dup(); }
  core::Result<std::vector<std::byte>> Bytes() const { return CurrentEntry()->Bytes(); }
  core::Result<std::string> String() const { return CurrentEntry()->String(); }
  bool HasCaller() const { return false; }
  LineWriter Writer() const { return CurrentEntry()->Writer(); }
  LineWriter WriterLevel(Level level) const { return CurrentEntry()->WriterLevel(level); }

 private:
  friend class LevelWrites<SystemLogger>;

  void Write(Level level, std::string message) const { CurrentEntry()->Write(level, std::move(message)); }
  void WriteWithContext(const core::Context& ctx, Level level, std::string message) const {
    CurrentEntry()->Write(level, std::move(message), &ctx);
  }
  [[noreturn]] void Terminate(Level level, std::string message) const {
    CurrentEntry()->Terminate(level, std::move(message));
  }

  const std::shared_ptr<LoggerCore> core_;
  // A mutex rather than std::atomic<std::shared_ptr>: GCC 12's load releases
  // its internal lock with relaxed order, a data race that ThreadSanitizer reports.
  mutable std::mutex entry_mu_;
  std::shared_ptr<const Entry> entry_;
};

// The process-wide instance: built on first use, never destroyed. What its
// destinations hold back is written out when the process exits.
SystemLogger& System();

// Sets the threshold and the destinations of the process-wide core and returns
// the current entry plus "serviceName", "serviceVersion" and "instanceID" (in
// decimal). The caller installs the entry with ReplaceEntry.
Entry NewSystemLogger(std::string_view serviceName, std::uint64_t instanceID, std::string_view version,
                      std::uint32_t level, Destinations destinations);

// The default stage: the rotating file at logPath, then standard output, with
// instance ID 0. `version` is the service's version, "1.0.0" when it has none
// (config::VersionOrDefault()); it is a parameter because config depends on
// logging, not the other way round.
void DefaultSystemLoggerInit(const std::string& logPath, std::string_view serviceName, std::string_view version,
                             std::uint32_t level);
// The same destinations with a registration ID: what is left when log
// shipping ends at the stop.
void LocalSystemLoggerInit(const std::string& logPath, std::string_view serviceName, std::string_view version,
                           std::uint32_t level, std::uint64_t instanceID);

// Adds "userId" to every record whose context carries an authenticated user.
void InstallUserIdLookup(UserIdLookup lookup);

}  // namespace logging
