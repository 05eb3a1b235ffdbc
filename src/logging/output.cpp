#include "logging/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "logging/formatter.hpp"

namespace logging {
namespace {

thread_local std::string spare_line;

}  // namespace

FormattedLine::FormattedLine(Record& record) {
  if (record.line) {
    view_ = *record.line;
    error_ = record.line_error;
    return;
  }
  text_ = std::exchange(spare_line, {});
  text_.clear();
  error_ = record.formatter->Format(record, text_);
  view_ = text_;
}

FormattedLine::~FormattedLine() {
  if (text_.capacity() > spare_line.capacity()) spare_line = std::move(text_);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

core::Error WriteAll(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return core::Errorf("write {}: {}", what, std::system_category().message(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace logging
