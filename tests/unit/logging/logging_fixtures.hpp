#pragma once
// Shared pieces of the logging tests: a destination that keeps what it gets,
// a temporary directory, and the capture of standard output or error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/hook.hpp"
#include "logging/output.hpp"

namespace logging_test {

// Keeps the formatted line of every record it receives, and fails on demand.
class MemoryHook final : public logging::Hook {
 public:
  explicit MemoryHook(core::Error failure = {}, logging::LevelSet levels = logging::LevelSet::All())
      : failure_(std::move(failure)), levels_(levels) {}

  logging::LevelSet Levels() const override { return levels_; }
  core::Error Fire(logging::Record& record) override {
    logging::FormattedLine line(record);
    std::lock_guard lock(mu_);
    lines_.emplace_back(line.text());
    records_.push_back(record);
    return line.error() ? line.error() : failure_;
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<logging::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  const core::Error failure_;
  const logging::LevelSet levels_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<logging::Record> records_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "logging-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Redirects a descriptor (standard output or error) to a file while alive.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), saved_(dup(fd)), file_(std::tmpfile()) { dup2(fileno(file_), fd_); }
  ~CapturedFd() {
    dup2(saved_, fd_);
    close(saved_);
    std::fclose(file_);
  }
  std::string Text() const {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fileno(file_), buf, sizeof(buf), at);
      if (n <= 0) return text;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  int fd_;
  int saved_;
  std::FILE* file_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string ReadGzip(const std::filesystem::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return "<cannot open " + path.string() + ">";
  std::string text;
  char buf[4096];
  for (int n; (n = gzread(gz, buf, sizeof(buf))) > 0;) text.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return text;
}

}  // namespace logging_test
