#include "tracing/propagation.hpp"

#include "tracing/baggage.hpp"
#include "tracing/span_context.hpp"
#include "tracing/trace_context.hpp"

namespace tracing {
namespace {

constexpr std::string_view kTraceParentHeader = "traceparent";
constexpr std::string_view kTraceStateHeader = "tracestate";
constexpr std::string_view kBaggageHeader = "baggage";

}  // namespace

std::string HeaderMapCarrier::Get(std::string_view name) const {
  auto found = headers_.find(name);
  return found == headers_.end() ? std::string() : found->second;
}

void HeaderMapCarrier::Set(std::string_view name, std::string_view value) {
  headers_.insert_or_assign(std::string(name), std::string(value));
}

core::Context Extract(const core::Context& ctx, const HeaderGetter& headers) {
  core::Context extracted = ctx;
  if (std::optional<SpanContext> remote = ParseTraceParent(headers.Get(kTraceParentHeader))) {
    remote->trace_state = ParseTraceState(headers.Get(kTraceStateHeader));
    extracted = WithSpanContext(extracted, std::move(*remote));
  }
  if (Baggage baggage = ParseBaggage(headers.Get(kBaggageHeader)); !baggage.empty()) {
    extracted = WithBaggage(extracted, std::move(baggage));
  }
  return extracted;
}

void Inject(const core::Context& ctx, HeaderSetter& headers) {
  const SpanContext* span = SpanContextFrom(ctx);
  if (span && span->IsValid()) {
    headers.Set(kTraceParentHeader, FormatTraceParent(*span));
    if (!span->trace_state.empty()) headers.Set(kTraceStateHeader, span->trace_state);
  }
  const Baggage* baggage = BaggageFrom(ctx);
  if (baggage && !baggage->empty()) headers.Set(kBaggageHeader, FormatBaggage(*baggage));
}

}  // namespace tracing
