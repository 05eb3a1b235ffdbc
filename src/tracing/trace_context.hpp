#pragma once
// The W3C Trace Context header values: "traceparent" and "tracestate".

#include <optional>
#include <string>
#include <string_view>

#include "tracing/span_context.hpp"

namespace tracing {

// The remote span context of a traceparent value, or nullopt when the value
// must be ignored: wrong lengths or separators, hexadecimal that is not lower
// case, an all-zero trace or parent ID, version ff, or version 00 with extra
// text. A higher version is read by the version 00 rules on its first 55
// characters when they are followed by "-" or the end. Only the sampled flag
// is kept, the other flags being undefined.
std::optional<SpanContext> ParseTraceParent(std::string_view value);

// The version 00 traceparent of span.
std::string FormatTraceParent(const SpanContext& span);

// The valid entries of a tracestate value, in their order, joined with ",":
// blank and invalid entries and repeated keys are dropped, and past 32 entries
// those longer than 128 characters go first, then the last ones.
std::string ParseTraceState(std::string_view value);

}  // namespace tracing
