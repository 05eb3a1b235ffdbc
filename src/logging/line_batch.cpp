#include "logging/line_batch.hpp"

#include <chrono>
#include <utility>

#include "logging/startup_logger.hpp"

namespace logging {
namespace {

constexpr std::size_t kBatchSize = 64 * 1024;
constexpr std::chrono::milliseconds kBatchDelay{50};

}  // namespace

LineBatch::LineBatch(WriteOut write_out)
    : write_out_(std::move(write_out)), writer_([this](std::stop_token stop) { WriteOutLoop(stop); }) {}

LineBatch::~LineBatch() { Close(); }

core::Error LineBatch::Locked::Add(std::string_view line, bool write_through) {
  LineBatch& batch = *batch_;
  const bool was_empty = batch.pending_.empty();
  batch.pending_.append(line);
  core::Error err = std::exchange(batch.deferred_error_, {});
  if (write_through || batch.closed_ || batch.pending_.size() >= kBatchSize) {
    if (core::Error write_err = batch.WriteOutLocked()) err = write_err;
  } else if (was_empty) {
    batch.pending_ready_.notify_one();
  }
  return err;
}

core::Error LineBatch::Locked::WriteOutHeld() { return batch_->WriteOutLocked(); }

void LineBatch::Flush() {
  std::lock_guard lock(mu_);
  if (core::Error err = WriteOutLocked()) deferred_error_ = err;
}

void LineBatch::Close() {
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const core::Error& err : {std::exchange(deferred_error_, {}), WriteOutLocked()}) {
    if (err) StartupLog(Level::kError, err.Text());
  }
}

core::Error LineBatch::WriteOutLocked() {
  if (pending_.empty()) return {};
  core::Error err = write_out_(pending_);
  pending_.clear();
  return err;
}

void LineBatch::WriteOutLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (pending_ready_.wait(lock, stop, [this] { return !pending_.empty(); })) {
    // Let the lines of a burst gather, so that they go out in one write.
    pending_ready_.wait_for(lock, stop, kBatchDelay, [] { return false; });
    if (core::Error err = WriteOutLocked()) deferred_error_ = err;
  }
}

}  // namespace logging
