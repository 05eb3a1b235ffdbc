#pragma once
// The log file as a destination: rotated by size, with up to three gzip-
// compressed backups of at most 28 days. Lines go out in batches (see
// LineBatch), at once for records of level error and above.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "logging/backups.hpp"
#include "logging/hook.hpp"
#include "logging/line_batch.hpp"

namespace logging {

class RotatingFile final : public Hook {
 public:
  static constexpr std::uint64_t kDefaultMaxSize = std::uint64_t{500} << 20;

  // Nothing is opened before the first record; missing directories are
  // created then.
  explicit RotatingFile(std::filesystem::path path, std::uint64_t max_size = kDefaultMaxSize);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  LevelSet Levels() const override { return LevelSet::All(); }
  core::Error Fire(Record& record) override;
  void Flush() override;

  // Appends one line. A line that would make the file larger than the
  // maximum size first rotates it; a line larger than the maximum is refused.
  core::Error Write(std::string_view line, bool write_through);
  // Blocks until the pruning and compression of the rotations so far are done.
  void WaitForBackups();

 private:
  // These run under the batch's lock, which guards the file and its size.
  core::Error OpenLocked(std::size_t incoming);
  core::Error OpenNewLocked();
  core::Error WriteOutLocked(std::string_view bytes);
  void RequestBackups();
  void BackupLoop(std::stop_token stop);

  const std::filesystem::path path_;
  const BackupLayout layout_;
  const std::uint64_t max_size_;

  int fd_ = -1;
  mode_t mode_ = 0600;
  std::uint64_t size_ = 0;
  LineBatch batch_;

  std::mutex backups_mu_;
  std::condition_variable_any backups_changed_;
  std::uint64_t backups_requested_ = 0;
  std::uint64_t backups_done_ = 0;

  // Last, so that it stops before the state it uses goes away.
  std::jthread backup_worker_;
};

}  // namespace logging
