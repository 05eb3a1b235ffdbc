#pragma once
// MetricsFactory: the Prometheus request metrics of the HTTP service and the
// exposition at GET /metrics_v2, over a registry of its own that also holds
// the process and runtime collectors and the exposition's error counter.
//
//   auto factory = metrics::NewMetricsFactory({metrics::WithTraceIDExemplar(),
//                                              metrics::WithServiceName("database-oracle")});
//   router.Use(factory->RequestMetrics());
//   router.Get("/metrics_v2", factory->Metrics());
//
// The request metrics' middleware runs the rest of the chain first and then
// observes the four request metrics, labelled "method", "code" and "path"
// (the matched route pattern) from the final state of the request. It
// registers them: calling it twice on a factory is a programming error
// (core::Abort).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "http/request_context.hpp"
#include "metrics/family.hpp"
#include "metrics/registry.hpp"
#include "metrics/vec.hpp"

namespace metrics {

// The labels of the exemplar for an observation made in ctx; none when empty.
using ExemplarFunc = std::function<Labels(const core::Context& ctx)>;

struct Options {
  ExemplarFunc exemplar;   // none: observations carry no exemplar
  Labels constant_labels;  // added to every series of the registry
};
using Option = std::function<void(Options&)>;

// The exemplar {traceID="<trace ID of the request's span>"}: 32 lower-case
// hexadecimal digits, all zeros without a span.
Option WithTraceIDExemplar();
// The constant label service="<name>".
Option WithServiceName(std::string name);

class MetricsFactory {
 public:
  // Applies the options in order to the defaults, then builds the registry and
  // registers the process and runtime collectors and the error counter.
  explicit MetricsFactory(const std::vector<Option>& options = {});
  MetricsFactory(const MetricsFactory&) = delete;
  MetricsFactory& operator=(const MetricsFactory&) = delete;

  // For every request: http_requests_total, 1, and http_request_duration_seconds
  // and http_request_latency_seconds (wider buckets), the seconds the rest of
  // the chain took, all with the exemplar; for a 5xx answer,
  // http_request_failures_total{method,path,cause}, 1, with the cause
  // ResponseError recorded (http/failure_cause.hpp);
  // http_request_size_bytes, ApproximateRequestSize; http_response_size_bytes,
  // the body bytes written, -1 when nothing was.
  http::HandlerFunc RequestMetrics();
  // A gauge named `name` of the requests in progress on the routes that put
  // this middleware in their chain: counted while the rest of the chain runs.
  http::HandlerFunc InProgress(std::string name, std::string help);

  // The exposition handler: the text format, or OpenMetrics when the Accept
  // header asks for it, gzip-compressed when accepted; 500 with the error
  // text when gathering fails. Its failures are counted in
  // promhttp_metric_handler_errors_total{cause="gathering"|"encoding"}.
  http::HandlerFunc Metrics() const;

  // The registry behind the exposition, for collectors of other modules.
  Registry& registry() const { return *registry_; }

 private:
  Options options_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<CounterVec> handler_errors_;
};

std::shared_ptr<MetricsFactory> NewMetricsFactory(const std::vector<Option>& options = {});

}  // namespace metrics
