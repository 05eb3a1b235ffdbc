#pragma once
// The backups of a rotating log file: how they are named, and the pruning and
// compression that follow each rotation.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace logging {

inline constexpr std::size_t kMaxBackups = 3;
inline constexpr std::chrono::hours kMaxBackupAge{28 * 24};

// Backups of dir/name.ext are dir/name-<UTC time>.ext, compressed to
// dir/name-<UTC time>.ext.gz; the time reads 2006-01-02T15-04-05.000.
class BackupLayout {
 public:
  explicit BackupLayout(const std::filesystem::path& log_path);

  std::filesystem::path NameAt(std::chrono::system_clock::time_point time) const;
  // A name for a backup made now that no backup has yet, compressed or not:
  // two rotations within one millisecond must not overwrite each other.
  std::filesystem::path FreeName(std::chrono::system_clock::time_point now) const;
  // The rotation time a backup's file name carries; empty for other files.
  std::optional<std::chrono::system_clock::time_point> TimeOf(std::string_view file_name) const;
  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
  std::string prefix_;     // the name without its extension, and "-"
  std::string extension_;  // ".log", or empty
};

// Keeps the newest kMaxBackups backups that are younger than kMaxBackupAge and
// compresses those that are not compressed yet. Stops early, leaving files
// whole, when stop is requested. Failures go to standard error.
void MaintainBackups(const BackupLayout& layout, std::chrono::system_clock::time_point now, std::stop_token stop);

// Compresses file into file + ".gz" and removes the original; on failure or
// stop the original stays and no partial ".gz" is left.
core::Error CompressFile(const std::filesystem::path& file, std::stop_token stop);

}  // namespace logging
