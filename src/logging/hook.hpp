#pragma once
// A destination of log records: the rotating file, standard output, and the
// broker that log shipping adds.

#include <memory>
#include <vector>

#include "core/error.hpp"
#include "logging/level.hpp"
#include "logging/record.hpp"

namespace logging {

class Hook {
 public:
  virtual ~Hook() = default;
  // The levels this destination takes; records of other levels pass it by.
  virtual LevelSet Levels() const = 0;
  // Delivers one record, usually formatted with record.formatter. An error
  // is reported; the destinations after this one get the record all the same.
  virtual core::Error Fire(Record& record) = 0;
  // Writes out whatever the destination holds back; called before the
  // process ends.
  virtual void Flush() {}
};

// Destinations in the order in which they receive a record.
using Destinations = std::vector<std::shared_ptr<Hook>>;

}  // namespace logging
