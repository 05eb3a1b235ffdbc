#include "logging/backups.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <system_error>
#include <vector>

#include "logging/output.hpp"
#include "logging/startup_logger.hpp"

namespace logging {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCompressedSuffix = ".gz";
constexpr std::size_t kTimeLength = 23;  // 2006-01-02T15-04-05.000

std::string LastSystemError() { return std::system_category().message(errno); }

std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text) {
  if (text.size() != kTimeLength) return std::nullopt;
  constexpr std::string_view kSeparators = "--T--.";
  constexpr std::array<std::size_t, 6> kSeparatorAt = {4, 7, 10, 13, 16, 19};
  for (std::size_t i = 0; i < kSeparatorAt.size(); ++i) {
    if (text[kSeparatorAt[i]] != kSeparators[i]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t length, int& out) {
    const auto result = std::from_chars(text.data() + at, text.data() + at + length, out);
    return result.ec == std::errc() && result.ptr == text.data() + at + length;
  };
  struct tm parts {};
  int millisecond = 0;
  if (!number(0, 4, parts.tm_year) || !number(5, 2, parts.tm_mon) || !number(8, 2, parts.tm_mday) ||
      !number(11, 2, parts.tm_hour) || !number(14, 2, parts.tm_min) || !number(17, 2, parts.tm_sec) ||
      !number(20, 3, millisecond)) {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&parts)) + std::chrono::milliseconds(millisecond);
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  const time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, since_epoch.count() % 1000);
}

core::Error CopyCompressed(int source, gzFile target, const fs::path& file, std::stop_token stop) {
  std::vector<char> chunk(1 << 16);
  while (true) {
    if (stop.stop_requested()) return core::Errorf("compression of {} stopped", file.string());
    const ssize_t n = read(source, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Errorf("can't read {}: {}", file.string(), LastSystemError());
    if (n == 0) return {};
    if (gzwrite(target, chunk.data(), static_cast<unsigned>(n)) != n) {
      int code = 0;
      return core::Errorf("can't compress {}: {}", file.string(), gzerror(target, &code));
    }
  }
}

void ReportFailure(const core::Error& err) { StartupLog(Level::kError, err.Text()); }

}  // namespace

BackupLayout::BackupLayout(const fs::path& log_path)
    : directory_(log_path.parent_path()),
      prefix_(log_path.stem().string() + "-"),
      extension_(log_path.extension().string()) {}

fs::path BackupLayout::NameAt(std::chrono::system_clock::time_point time) const {
  return directory_ / (prefix_ + FormatTime(time) + extension_);
}

fs::path BackupLayout::FreeName(std::chrono::system_clock::time_point now) const {
  for (auto time = now;; time += std::chrono::milliseconds(1)) {
    fs::path name = NameAt(time);
    std::error_code ec;
    if (!fs::exists(name, ec) && !fs::exists(name.string() + std::string(kCompressedSuffix), ec)) return name;
  }
}

std::optional<std::chrono::system_clock::time_point> BackupLayout::TimeOf(std::string_view file_name) const {
  if (file_name.ends_with(kCompressedSuffix)) file_name.remove_suffix(kCompressedSuffix.size());
  if (!file_name.starts_with(prefix_) || !file_name.ends_with(extension_)) return std::nullopt;
  file_name.remove_prefix(prefix_.size());
  file_name.remove_suffix(extension_.size());
  return ParseTime(file_name);
}

void MaintainBackups(const BackupLayout& layout, std::chrono::system_clock::time_point now, std::stop_token stop) {
  struct Backup {
    fs::path path;
    std::chrono::system_clock::time_point time;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(layout.directory(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (auto time = layout.TimeOf(it->path().filename().string())) backups.push_back({it->path(), *time});
  }
  if (ec) {
    ReportFailure(core::Errorf("can't read log file directory {}: {}", layout.directory().string(), ec.message()));
    return;
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });

  // A backup and its compressed form, both left by an interrupted compression, count once.
  std::set<std::string> kept;
  std::vector<fs::path> to_compress;
  for (const Backup& backup : backups) {
    std::string name = backup.path.string();
    const bool compressed = name.ends_with(kCompressedSuffix);
    if (compressed) name.resize(name.size() - kCompressedSuffix.size());
    kept.insert(name);
    if (kept.size() > kMaxBackups || backup.time < now - kMaxBackupAge) {
      if (!fs::remove(backup.path, ec) && ec) {
        ReportFailure(core::Errorf("can't remove old log file {}: {}", backup.path.string(), ec.message()));
      }
    } else if (!compressed) {
      to_compress.push_back(backup.path);
    }
  }
  for (const fs::path& file : to_compress) {
    core::Error err = CompressFile(file, stop);
    if (stop.stop_requested()) return;
    if (err) ReportFailure(err);
  }
}

core::Error CompressFile(const fs::path& file, std::stop_token stop) {
  const fs::path target = file.string() + std::string(kCompressedSuffix);
  UniqueFd source(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!source || fstat(source.get(), &info) != 0) {
    return core::Errorf("can't open log file {} to compress: {}", file.string(), LastSystemError());
  }
  UniqueFd target_fd(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777));
  if (!target_fd) return core::Errorf("can't create {}: {}", target.string(), LastSystemError());
  gzFile gz = gzdopen(target_fd.get(), "wb");
  if (!gz) {
    target_fd.reset();
    std::error_code ec;
    fs::remove(target, ec);
    return core::Errorf("can't compress {}: out of memory", file.string());
  }
  target_fd.release();  // gzclose closes it
  core::Error err = CopyCompressed(source.get(), gz, file, stop);
  if (gzclose(gz) != Z_OK && !err)
    err = core::Errorf("can't compress {}: writing {} failed", file.string(), target.string());
  std::error_code ec;
  if (err) {
    fs::remove(target, ec);
    return err;
  }
  if (!fs::remove(file, ec))
    return core::Errorf("can't remove {} after compressing it: {}", file.string(), ec.message());
  return {};
}

}  // namespace logging
