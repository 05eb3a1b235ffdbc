#include "amqp/spool_writer.hpp"

#include <chrono>

namespace amqp {
namespace {

// Long enough for the lines of a burst to gather, short enough that the
// broker sees them at once.
constexpr std::chrono::milliseconds kLinger{2};

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SpoolWriter::SpoolWriter(LogSpool& spool, std::size_t max_bytes, Written written)
    : spool_(spool),
      max_bytes_(max_bytes),
      written_(std::move(written)),
      writer_([this](std::stop_token stop) { WriteOutLoop(stop); }) {}

SpoolWriter::~SpoolWriter() {
  writer_.request_stop();
  writer_.join();
  Flush();
}

bool SpoolWriter::Add(std::string_view line) {
  std::lock_guard lock(mu_);
  if (pending_.size() + writing_bytes_ + RecordSize(line.size()) > max_bytes_) return false;
  const bool was_empty = pending_.empty();
  AppendRecord(pending_, line, NowMs());
  ++pending_lines_;
  if (was_empty) held_.notify_one();
  return true;
}

void SpoolWriter::Flush() {
  std::unique_lock lock(mu_);
  // One write at a time, so that lines reach the spool in the order logged.
  written_out_.wait(lock, [this] { return !writing_; });
  WriteOut(lock);
}

bool SpoolWriter::Idle() const {
  std::lock_guard lock(mu_);
  return pending_.empty() && !writing_;
}

void SpoolWriter::WriteOut(std::unique_lock<std::mutex>& lock) {
  if (pending_.empty()) return;
  std::string records;
  records.swap(pending_);
  const std::uint64_t lines = std::exchange(pending_lines_, 0);
  writing_bytes_ = records.size();
  writing_ = true;
  lock.unlock();
  const LogSpool::Appended appended = spool_.Append(records, lines);
  lock.lock();
  writing_bytes_ = 0;
  writing_ = false;
  written_out_.notify_all();
  lock.unlock();
  written_(appended);
  lock.lock();
}

void SpoolWriter::WriteOutLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (held_.wait(lock, stop, [this] { return !pending_.empty(); })) {
    held_.wait_for(lock, stop, kLinger, [] { return false; });
    written_out_.wait(lock, [this] { return !writing_; });
    WriteOut(lock);
  }
}

}  // namespace amqp
