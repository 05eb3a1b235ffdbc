#pragma once
// MetricsFactory: the Prometheus request metrics of the HTTP service and the
// exposition at GET /metrics_v2, over a registry of its own that also holds
// the process and runtime collectors and the exposition's error counter.
//
//   auto factory = metrics::NewMetricsFactory({metrics::WithTraceIDExemplar(),
//                                              metrics::WithServiceName("database-oracle")});
//   router.Use(factory->RequestSize(), factory->RequestDuration(), factory->ResponseSize(),
//              factory->RequestsTotal());
//   router.Get("/metrics_v2", factory->Metrics());
//
// Each of the four middlewares runs the rest of the chain first and then
// observes, labelled "method", "code" and "path" (the matched route pattern)
// from the final state of the request. Each registers its metric: calling one
// twice on a factory is a programming error (core::Abort).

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

  // http_requests_total: 1 per request, with the exemplar.
  http::HandlerFunc RequestsTotal();
  // http_request_duration_seconds: the seconds the rest of the chain took, with the exemplar.
  http::HandlerFunc RequestDuration();
  // http_request_size_bytes: ApproximateRequestSize.
  http::HandlerFunc RequestSize();
  // http_response_size_bytes: the body bytes written; -1 when nothing was.
  http::HandlerFunc ResponseSize();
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
