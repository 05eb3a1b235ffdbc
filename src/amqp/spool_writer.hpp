#pragma once
// SpoolWriter: the log calls' way into the spool. A log call hands its line
// to memory, bounded in bytes, and returns at once; a thread of its own
// appends what has gathered to the spool in one write, a few milliseconds
// after the first line, so that lines logged together are written together
// and no log call waits on the disk.
//
//   SpoolWriter writer(*spool, 32 << 20, [&](const LogSpool::Appended& appended) { ... });
//   if (!writer.Add(line)) ...;       // the memory bound is reached: not taken
//
// Thread-safe. `written` runs on the writer's thread after every append,
// without the writer's lock held.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "amqp/log_spool.hpp"

namespace amqp {

class SpoolWriter {
 public:
  using Written = std::function<void(const LogSpool::Appended&)>;

  SpoolWriter(LogSpool& spool, std::size_t max_bytes, Written written);
  // Writes out what is held.
  ~SpoolWriter();
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  // Takes the line, or, when it would pass the memory bound, leaves it
  // without copying it.
  bool Add(std::string_view line);
  // Writes out what is held now, on the calling thread.
  void Flush();
  // Nothing held or being written.
  bool Idle() const;

 private:
  void WriteOutLoop(std::stop_token stop);
  // Appends what is held; the caller holds `lock`, released meanwhile.
  void WriteOut(std::unique_lock<std::mutex>& lock);

  LogSpool& spool_;
  const std::size_t max_bytes_;
  const Written written_;

  mutable std::mutex mu_;
  std::condition_variable_any held_;
  std::condition_variable_any written_out_;
  std::string pending_;
  std::uint64_t pending_lines_ = 0;
  // Taken out of pending_ and being appended; still counts against the bound.
  std::size_t writing_bytes_ = 0;
  bool writing_ = false;
  // Last, so that it stops before the state it uses goes away.
  std::jthread writer_;
};

}  // namespace amqp
