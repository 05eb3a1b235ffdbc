#pragma once
// A Logger that keeps the lines written to it, for tests of what a client logs.

#include <mutex>
#include <string>
#include <vector>

#include "remote/logger.hpp"

namespace remote::testing {

struct LoggedLine {
  logging::Level level;
  std::string message;
};

class RecordingLogger final : public Logger {
 public:
  std::vector<LoggedLine> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (LoggedLine& line : Lines()) messages.push_back(std::move(line.message));
    return messages;
  }

 protected:
  void Write(const core::Context&, logging::Level level, std::string message) const override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::move(message)});
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<LoggedLine> lines_;
};

}  // namespace remote::testing
