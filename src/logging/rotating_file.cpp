#include "logging/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "logging/output.hpp"

namespace logging {
namespace fs = std::filesystem;
namespace {

std::string LastSystemError() { return std::system_category().message(errno); }

}  // namespace

RotatingFile::RotatingFile(fs::path path, std::uint64_t max_size)
    : path_(std::move(path)),
      layout_(path_),
      max_size_(max_size),
      batch_([this](std::string_view bytes) { return WriteOutLocked(bytes); }),
      backup_worker_([this](std::stop_token stop) { BackupLoop(stop); }) {}

RotatingFile::~RotatingFile() {
  backup_worker_.request_stop();
  backup_worker_.join();
  batch_.Close();
  if (fd_ >= 0) close(fd_);
}

core::Error RotatingFile::Fire(Record& record) {
  FormattedLine line(record);
  if (line.error()) return line.error();
  return Write(line.text(), record.level <= Level::kError);
}

core::Error RotatingFile::Write(std::string_view line, bool write_through) {
  if (line.size() > max_size_) {
    return core::Errorf("write length {} exceeds maximum file size {}", line.size(), max_size_);
  }
  LineBatch::Locked batch = batch_.Lock();
  if (fd_ < 0) {
    if (core::Error err = OpenLocked(line.size())) return err;
  } else if (size_ + batch.held() + line.size() > max_size_) {
    // The lines held belong to the file that is full.
    core::Error held_err = batch.WriteOutHeld();
    if (core::Error err = OpenNewLocked()) return err;
    core::Error err = batch.Add(line, write_through);
    return held_err ? held_err : err;
  }
  return batch.Add(line, write_through);
}

void RotatingFile::Flush() { batch_.Flush(); }

core::Error RotatingFile::OpenLocked(std::size_t incoming) {
  // Backups left by earlier runs may be due for pruning or compression.
  RequestBackups();
  struct stat info {};
  if (stat(path_.c_str(), &info) != 0 || info.st_size + incoming > max_size_) return OpenNewLocked();
  const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNewLocked();
  fd_ = fd;
  mode_ = info.st_mode & 07777;
  size_ = static_cast<std::uint64_t>(info.st_size);
  return {};
}

// Moves the current file, if any, aside as a backup and starts an empty one.
core::Error RotatingFile::OpenNewLocked() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return core::Errorf("can't make directories for new logfile: {}", ec.message());
  if (fs::exists(path_, ec)) {
    fs::rename(path_, layout_.FreeName(std::chrono::system_clock::now()), ec);
    if (ec) return core::Errorf("can't rename log file: {}", ec.message());
    RequestBackups();
  }
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode_);
  if (fd < 0) return core::Errorf("can't open new logfile: {}", LastSystemError());
  fd_ = fd;
  size_ = 0;
  return {};
}

core::Error RotatingFile::WriteOutLocked(std::string_view bytes) {
  size_ += bytes.size();
  return WriteAll(fd_, bytes, path_.string());
}

void RotatingFile::RequestBackups() {
  std::lock_guard lock(backups_mu_);
  ++backups_requested_;
  backups_changed_.notify_all();
}

void RotatingFile::WaitForBackups() {
  std::unique_lock lock(backups_mu_);
  backups_changed_.wait(lock, [this] { return backups_done_ == backups_requested_; });
}

void RotatingFile::BackupLoop(std::stop_token stop) {
  std::unique_lock lock(backups_mu_);
  while (backups_changed_.wait(lock, stop, [this] { return backups_done_ != backups_requested_; })) {
    const std::uint64_t requested = backups_requested_;
    lock.unlock();
    MaintainBackups(layout_, std::chrono::system_clock::now(), stop);
    lock.lock();
    backups_done_ = requested;
    backups_changed_.notify_all();
  }
}

}  // namespace logging
