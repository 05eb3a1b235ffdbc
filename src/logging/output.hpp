#pragma once
// Helpers of the destinations that write formatted lines to a descriptor.

#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "logging/record.hpp"

namespace logging {

// The record formatted with its logger's formatter: the line the logger made
// for all its destinations, or else a line of its own, in a buffer borrowed
// from the thread, so that steady logging allocates no line. A destination
// that logs while it writes gets a buffer of its own.
class FormattedLine {
 public:
  explicit FormattedLine(Record& record);
  ~FormattedLine();
  FormattedLine(const FormattedLine&) = delete;
  FormattedLine& operator=(const FormattedLine&) = delete;

  const core::Error& error() const { return error_; }
  std::string_view text() const { return view_; }

 private:
  std::string text_;
  std::string_view view_;
  core::Error error_;
};

// Owns a file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_;
};

// Writes all bytes, retrying after interruptions and short writes; `what`
// names the destination in the error.
core::Error WriteAll(int fd, std::string_view bytes, std::string_view what);

}  // namespace logging
