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

// A tracestate value as it is passed on: its members in their order, joined
// with ",", blank members left out and the later members of a repeated key
// dropped (a key has one entry). A value that cannot be parsed as a whole (a
// member that is not a valid key "=" a valid value, more than 32 members) is
// dropped whole: the result is then empty.
std::string ParseTraceState(std::string_view value);

}  // namespace tracing
