#pragma once
// Random trace and span identifiers. Each thread draws from its own generator,
// seeded from the operating system, so no lock is taken on the hot path.

#include "tracing/span_context.hpp"

namespace tracing {

TraceId NewTraceId();  // never all zeros
SpanId NewSpanId();    // never all zeros

}  // namespace tracing
