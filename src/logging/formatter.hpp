#pragma once
// The formatter chain: WithUserId -> WithTraceId -> WithDatetime -> text line.
// Each stage adds its field to the record and hands it on.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "logging/record.hpp"

namespace logging {

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the record's line to `line`; may add fields to the record.
  virtual core::Error Format(Record& record, std::string& line) const = 0;
};

// Finds the authenticated user of a context. Installed by the composition
// root, so that logging does not depend on the wire model.
using UserIdLookup = std::function<std::optional<std::uint64_t>(const core::Context&)>;

// Adds "userId" when the record's context carries an authenticated user; an
// empty lookup adds nothing.
std::shared_ptr<const Formatter> WithUserId(UserIdLookup lookup, std::shared_ptr<const Formatter> next);
// Adds "traceId": the trace ID of the span in the record's context, 32 zeros without one.
std::shared_ptr<const Formatter> WithTraceId(std::shared_ptr<const Formatter> next);
// Adds "Datetime" (milliseconds since the epoch) unless the record already
// has it, so that every destination of one record writes the same value.
std::shared_ptr<const Formatter> WithDatetime(std::shared_ptr<const Formatter> next);
// The text line: time, logLevel, message, then the fields in key order.
std::shared_ptr<const Formatter> NewTextFormatter();

// The whole chain over the text line.
std::shared_ptr<const Formatter> NewSystemFormatter(UserIdLookup lookup);

}  // namespace logging
