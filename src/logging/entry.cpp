#include "logging/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/abort.hpp"

namespace logging {
namespace {

// Room for what the formatter chain adds (userId, traceId, Datetime), so
// that adding it does not reallocate.
constexpr std::size_t kFormatterFields = 3;

}  // namespace

Entry::Entry(std::shared_ptr<LoggerCore> core) : core_(std::move(core)) {}

Entry Entry::WithField(std::string key, FieldValue value) const {
  Entry copy = *this;
  copy.fields_.Set(std::move(key), std::move(value));
  return copy;
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry copy = *this;
  copy.fields_.Merge(fields);
  return copy;
}

Entry Entry::WithError(core::Error err) const { return WithField("error", std::move(err)); }

Entry Entry::WithContext(core::Context ctx) const {
  Entry copy = *this;
  copy.context_ = std::move(ctx);
  return copy;
}

Entry Entry::WithTime(std::chrono::system_clock::time_point time) const {
  Entry copy = *this;
  copy.time_ = time;
  return copy;
}

Record Entry::NewRecord(Level level, std::string message, const core::Context* ctx) const {
  Record record;
  record.level = level;
  record.time = time_ ? *time_ : std::chrono::system_clock::now();
  record.message = std::move(message);
  record.fields.Reserve(fields_.size() + kFormatterFields);
  record.fields = fields_;
  if (ctx) {
    record.context = *ctx;
  } else {
    record.context = context_;
  }
  return record;
}

void Entry::Write(Level level, std::string message, const core::Context* ctx) const {
  Record record = NewRecord(level, std::move(message), ctx);
  core_->Deliver(record);
  if (level == Level::kFatal || level == Level::kPanic) End(level, record.message);
}

void Entry::Terminate(Level level, std::string message) const {
  if (Enabled(level)) Write(level, message);  // ends the caller once written
  End(level, message);
}

void Entry::End(Level level, const std::string& message) const {
  if (level == Level::kPanic) throw core::Abort(message);
  // Buffered records would be lost: nothing runs after _Exit. Exiting without
  // the usual teardown keeps other tasks, still running, from meeting
  // destroyed objects.
  core_->Flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

core::Result<std::string> Entry::String() const {
  Record record = NewRecord(Level::kPanic, {}, nullptr);
  return core_->Format(record);
}

core::Result<std::vector<std::byte>> Entry::Bytes() const {
  auto line = String();
  if (!line) return line.error();
  std::vector<std::byte> bytes(line->size());
  std::memcpy(bytes.data(), line->data(), line->size());
  return bytes;
}

LineWriter Entry::Writer() const { return WriterLevel(Level::kInfo); }
LineWriter Entry::WriterLevel(Level level) const { return LineWriter(*this, level); }

LineWriter::~LineWriter() {
  if (!unfinished_.empty()) WriteLine(unfinished_);
}

void LineWriter::Write(std::string_view bytes) {
  for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(end + 1)) {
    if (unfinished_.empty()) {
      WriteLine(bytes.substr(0, end));
    } else {
      unfinished_.append(bytes.substr(0, end));
      WriteLine(unfinished_);
      unfinished_.clear();
    }
  }
  unfinished_.append(bytes);
}

void LineWriter::WriteLine(std::string_view line) const {
  if (line.ends_with('\r')) line.remove_suffix(1);
  entry_.Log(level_, line);
}

}  // namespace logging
