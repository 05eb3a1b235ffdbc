#pragma once
// Lines gathered in memory and written out in batches, because one write per
// line costs more than everything else a record does. A batch goes out when it
// reaches 64 KiB, 50 ms after its first line, at once with a line that asks
// for it (records of level error and above), on Flush and at Close.
//
//   LineBatch batch([fd](std::string_view bytes) { return WriteAll(fd, bytes, "out"); });
//   batch.Lock().Add(line, /*write_through=*/false);
//
// The write-out function always runs under the batch's lock, so a destination
// may keep the state it writes with (a descriptor, a size) under that lock too.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"

namespace logging {

class LineBatch {
 public:
  using WriteOut = std::function<core::Error(std::string_view bytes)>;

  // The batch while its lock is held.
  class Locked {
   public:
    // Bytes held and not yet written out.
    std::size_t held() const { return batch_->pending_.size(); }
    // Adds one whole line. Returns a failure of this write-out or of an
    // earlier one made in the background.
    core::Error Add(std::string_view line, bool write_through);
    // Writes out what is held now (before a file changes, say).
    core::Error WriteOutHeld();

   private:
    friend class LineBatch;
    explicit Locked(LineBatch& batch) : batch_(&batch), lock_(batch.mu_) {}

    LineBatch* batch_;
    std::unique_lock<std::mutex> lock_;
  };

  explicit LineBatch(WriteOut write_out);
  // Closes.
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  Locked Lock() { return Locked(*this); }
  // Writes out what is held; a failure is returned by the next Add.
  void Flush();
  // Stops writing in the background and writes out what is held; a failure
  // goes to the start-up log, as no record is left to carry it. Lines added
  // later are written at once. Safe to call more than once.
  void Close();

 private:
  core::Error WriteOutLocked();
  void WriteOutLoop(std::stop_token stop);

  const WriteOut write_out_;
  std::mutex mu_;
  std::string pending_;
  core::Error deferred_error_;  // from a batch written in the background, for the next line
  bool closed_ = false;
  std::condition_variable_any pending_ready_;
  // Last, so that it stops before the state it uses goes away.
  std::jthread writer_;
};

}  // namespace logging
