#pragma once
// Whose fault a server error (5xx) was, as the request metrics count it: the
// service's own, which its operator must mend, or a database's, which is the
// customer's (a host that does not answer, refuses the login, is full, or
// fails a statement) and which this service can only report.
//
//   ResponseError records the cause of the errors it answers with 5xx;
//   the request metrics read it once the chain has run. A 5xx answered
//   without a recorded cause (a handler's throw, a fault in the chain) is
//   the service's.

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/error.hpp"

namespace http {

class RequestContext;

enum class FailureCause : std::uint8_t { kService, kDatabase };
inline constexpr FailureCause kFailureCauses[] = {FailureCause::kService, FailureCause::kDatabase};

// "service" or "database": the metrics' label value.
std::string_view FailureCauseName(FailureCause cause);

// Tells an error's cause from its chain; the layers that know the database's
// errors supply it.
using FailureClassifier = std::function<FailureCause(const core::Error& err)>;

void RecordFailureCause(RequestContext& c, FailureCause cause);
// What RecordFailureCause recorded last; kService when nothing was.
FailureCause RecordedFailureCause(const RequestContext& c);

}  // namespace http
