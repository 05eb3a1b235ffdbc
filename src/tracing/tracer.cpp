#include "tracing/tracer.hpp"

#include <atomic>
#include <optional>

#include "core/abort.hpp"
#include "tracing/id_generator.hpp"
#include "tracing/span_entry.hpp"

namespace tracing {
namespace {

std::atomic<const TracerProvider*> installed_provider{nullptr};

// Parent-based sampling with every root sampled: a trace is kept or dropped
// as a whole, as its first span decided.
bool ShouldSample(const SpanContext* parent) { return parent == nullptr || parent->Sampled(); }

}  // namespace

std::pair<core::Context, std::shared_ptr<Span>> Tracer::Start(const core::Context& ctx, std::string_view span_name,
                                                              SpanKind kind) const {
  const SpanContext* found = SpanContextFrom(ctx);
  const SpanContext* parent = found && found->IsValid() ? found : nullptr;

  SpanContext own;
  own.trace_id = parent ? parent->trace_id : NewTraceId();
  own.span_id = NewSpanId();
  own.flags = ShouldSample(parent) ? kSampledFlag : 0;
  if (parent) own.trace_state = parent->trace_state;

  auto span = std::make_shared<Span>(std::string(span_name), kind, parent ? *parent : SpanContext{}, own);
  core::Context child = core::WithValue(ctx, detail::SpanEntryKey(), detail::SpanEntry{std::move(own), span});
  return {std::move(child), std::move(span)};
}

void InitTracer(std::string_view service_name, std::string_view service_version) {
  static std::atomic<bool> initialised{false};
  static std::optional<TracerProvider> provider;
  if (initialised.exchange(true)) throw core::Abort("tracing InitTracer called twice");
  provider.emplace(NewResource(service_name, service_version));
  installed_provider.store(&*provider, std::memory_order_release);
}

const TracerProvider& GlobalTracerProvider() {
  if (const TracerProvider* provider = installed_provider.load(std::memory_order_acquire)) return *provider;
  static const TracerProvider fallback(DefaultResource());
  return fallback;
}

}  // namespace tracing
