#include "logging/logger_core.hpp"

#include <unistd.h>

#include <utility>

#include "logging/output.hpp"

namespace logging {
namespace {

void ReportFailedHook(const core::Error& err) {
  const std::string line = "Failed to fire hook: " + err.Text() + "\n";
  [[maybe_unused]] auto written = write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

LoggerCore::LoggerCore()
    : threshold_(static_cast<std::uint32_t>(Level::kInfo)),
      state_(std::make_shared<const State>(State{{}, NewSystemFormatter(nullptr)})) {}

std::shared_ptr<const LoggerCore::State> LoggerCore::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void LoggerCore::ReplaceDestinations(Destinations destinations) {
  std::lock_guard lock(mu_);
  state_ = std::make_shared<const State>(State{std::move(destinations), state_->formatter});
}

void LoggerCore::InstallUserIdLookup(UserIdLookup lookup) {
  auto formatter = NewSystemFormatter(std::move(lookup));
  std::lock_guard lock(mu_);
  state_ = std::make_shared<const State>(State{state_->destinations, std::move(formatter)});
}

void LoggerCore::Deliver(Record& record) const {
  // The snapshot keeps the destinations alive while they are called outside the lock.
  const auto state = Snapshot();
  record.formatter = state->formatter.get();
  // Formatted once for every destination.
  FormattedLine line(record);
  record.line = line.text();
  record.line_error = line.error();
  for (const auto& destination : state->destinations) {
    if (!destination->Levels().Has(record.level)) continue;
    if (core::Error err = destination->Fire(record)) ReportFailedHook(err);
  }
  record.line.reset();
  record.line_error = {};
  record.formatter = nullptr;
}

core::Result<std::string> LoggerCore::Format(Record& record) const {
  const auto state = Snapshot();
  std::string line;
  if (core::Error err = state->formatter->Format(record, line)) return err;
  return line;
}

void LoggerCore::Flush() const {
  for (const auto& destination : Snapshot()->destinations) destination->Flush();
}

}  // namespace logging
