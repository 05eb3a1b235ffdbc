#pragma once
// The identity of a span as it travels in a Context: what log lines, error
// bodies and metric exemplars read to correlate with a trace.

#include <array>
#include <cstdint>
#include <string>

#include "core/context.hpp"

namespace tracing {

struct TraceId {
  std::array<std::uint8_t, 16> bytes{};
  bool IsValid() const;     // not all zeros
  std::string Hex() const;  // 32 lower-case hexadecimal digits
  friend bool operator==(const TraceId&, const TraceId&) = default;
};

struct SpanId {
  std::array<std::uint8_t, 8> bytes{};
  bool IsValid() const;
  std::string Hex() const;  // 16 lower-case hexadecimal digits
  friend bool operator==(const SpanId&, const SpanId&) = default;
};

inline constexpr std::uint8_t kSampledFlag = 1;

struct SpanContext {
  TraceId trace_id;
  SpanId span_id;
  std::uint8_t flags = 0;   // bit 0: sampled
  std::string trace_state;  // the caller's tracestate as passed on (see ParseTraceState); empty when dropped
  bool remote = false;      // extracted from a caller rather than started here
  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool Sampled() const { return flags & kSampledFlag; }
};

// The span context stored in ctx, or nullptr.
const SpanContext* SpanContextFrom(const core::Context& ctx);
// A child of parent holding span (and no local Span object: see SpanFrom).
core::Context WithSpanContext(const core::Context& parent, SpanContext span);

// The trace ID of the span in ctx as 32 lower-case hexadecimal digits; 32
// zeros when the context holds no span.
std::string TraceIdText(const core::Context& ctx);

}  // namespace tracing
