#pragma once
// An entry: fields, an optional fixed time and an optional bound context over
// a shared logger core. Entries are values; every With... returns a new one.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "logging/field.hpp"
#include "logging/level_writes.hpp"
#include "logging/logger_core.hpp"

namespace logging {

class LineWriter;

class Entry : public LevelWrites<Entry> {
 public:
  explicit Entry(std::shared_ptr<LoggerCore> core);

  // Whether a record at this level would be written at all.
  bool Enabled(Level level) const { return core_->Enabled(level); }

  Entry WithField(std::string key, FieldValue value) const;
  Entry WithFields(const Fields& fields) const;
  // The error under the key "error".
  Entry WithError(core::Error err) const;
  Entry WithContext(core::Context ctx) const;
  // Records of the new entry carry this time instead of the time of writing.
  Entry WithTime(std::chrono::system_clock::time_point time) const;
  Entry Dup() const { return *this; }

  // The entry's line as the destinations would write it. An entry that is not
  // being written has no level of its own: the line reads the zero level,
  // panic, and no message.
  core::Result<std::vector<std::byte>> Bytes() const;
  core::Result<std::string> String() const;
  // Records carry no caller information.
  bool HasCaller() const { return false; }

  // Every line written to the writer becomes one record, at info or at `level`.
  LineWriter Writer() const;
  LineWriter WriterLevel(Level level) const;

  const Fields& Data() const { return fields_; }

 private:
  friend class LevelWrites<Entry>;
  friend class SystemLogger;

  // Delivers the record, bound to ctx when given instead of the entry's own
  // context; a fatal record then ends the process, a panic record throws.
  void Write(Level level, std::string message, const core::Context* ctx = nullptr) const;
  // Writes when the level is enabled, then ends the caller whatever the threshold.
  [[noreturn]] void Terminate(Level level, std::string message) const;
  // Panic throws core::Abort; fatal ends the process with status 1.
  [[noreturn]] void End(Level level, const std::string& message) const;
  Record NewRecord(Level level, std::string message, const core::Context* ctx) const;

  std::shared_ptr<LoggerCore> core_;
  Fields fields_;
  std::optional<std::chrono::system_clock::time_point> time_;
  std::optional<core::Context> context_;
};

// Splits written bytes into lines; each complete line (without its line
// break) becomes one record. Whatever is left unfinished becomes a record when
// the writer goes away. One writer serves one task at a time.
class LineWriter {
 public:
  LineWriter(Entry entry, Level level) : entry_(std::move(entry)), level_(level) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter();

  void Write(std::string_view bytes);

 private:
  void WriteLine(std::string_view line) const;

  Entry entry_;
  Level level_;
  std::string unfinished_;
};

}  // namespace logging
