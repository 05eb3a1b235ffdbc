#pragma once
// The core shared by every entry of a logger: the level threshold, the
// formatter chain and the destinations.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.hpp"
#include "logging/formatter.hpp"
#include "logging/hook.hpp"
#include "logging/level.hpp"
#include "logging/record.hpp"

namespace logging {

class LoggerCore {
 public:
  // Threshold info, the system formatter chain without a user lookup, no destinations.
  LoggerCore();

  // Checked before anything is copied or formatted.
  bool Enabled(Level level) const {
    return static_cast<std::uint32_t>(level) <= threshold_.load(std::memory_order_relaxed);
  }
  // Lets through every level whose number is at most `level`.
  void SetThreshold(std::uint32_t level) { threshold_.store(level, std::memory_order_relaxed); }

  // A record goes either to the old or to the new set, never to a mix.
  void ReplaceDestinations(Destinations destinations);
  void InstallUserIdLookup(UserIdLookup lookup);

  // Hands the record to each destination in order, each whatever became of
  // the others (a full disk never keeps a line from the broker); a failure is
  // reported on standard error.
  void Deliver(Record& record) const;
  // Formats the record with the current formatter chain.
  core::Result<std::string> Format(Record& record) const;
  void Flush() const;

 private:
  // Replaced as a whole, so that a write works on one consistent view.
  struct State {
    Destinations destinations;
    std::shared_ptr<const Formatter> formatter;
  };

  std::shared_ptr<const State> Snapshot() const;

  std::atomic<std::uint32_t> threshold_;
  mutable std::mutex mu_;
  std::shared_ptr<const State> state_;
};

}  // namespace logging
