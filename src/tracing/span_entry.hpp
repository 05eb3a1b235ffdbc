#pragma once
// Internal to the tracing module: how a span is stored in a Context. The span
// context and the span object live under one key so that a context never
// reports the identity of one span and the object of another.

#include <memory>

#include "core/context.hpp"
#include "tracing/span_context.hpp"

namespace tracing {
class Span;
}

namespace tracing::detail {

struct SpanEntry {
  SpanContext span_context;
  std::shared_ptr<Span> span;  // empty for a span context extracted from a caller
};

const core::ContextKey<SpanEntry>& SpanEntryKey();

}  // namespace tracing::detail
