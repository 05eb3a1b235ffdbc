#pragma once
// Tracers and the process-wide tracer provider. InitTracer installs the
// provider once at start, before any task runs; it is read-only afterwards.
// Until then a provider with the SDK's default resource serves, so code and
// tests that never call InitTracer still get working spans.
//
// Typical use:
//   auto [ctx, span] = tracing::GetTracer("cmd").Start(core::Context::Background(), "Run");
//   ...
//   span->End();

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.hpp"
#include "tracing/resource.hpp"
#include "tracing/span.hpp"

namespace tracing {

class Tracer {
 public:
  explicit Tracer(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }

  // Starts a span as a child of the span context in ctx (a root span when
  // there is none) and returns a child of ctx that holds it, with the span.
  // Sampling follows the parent: a root span is sampled, a child is sampled
  // when its parent is. The caller ends the span.
  std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx, std::string_view span_name,
                                                        SpanKind kind = SpanKind::kInternal) const;

 private:
  std::string name_;
};

class TracerProvider {
 public:
  explicit TracerProvider(Resource resource) : resource_(std::move(resource)) {}
  const Resource& GetResource() const { return resource_; }
  Tracer GetTracer(std::string_view name) const { return Tracer(std::string(name)); }

 private:
  Resource resource_;
};

// Builds the resource with NewResource and installs the provider. Called once;
// a second call is a programming error (core::Abort).
void InitTracer(std::string_view service_name, std::string_view service_version);

const TracerProvider& GlobalTracerProvider();
inline Tracer GetTracer(std::string_view name) { return GlobalTracerProvider().GetTracer(name); }

}  // namespace tracing
