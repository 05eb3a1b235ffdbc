#pragma once
// The route table and the middleware chain of the service.

#include <memory>

#include "api/export_api.hpp"
#include "api/plugin_api.hpp"
#include "api/readiness.hpp"
#include "http/router.hpp"

namespace api {

struct RouterDeps {
  std::shared_ptr<const Handler> plugin_api;
  std::shared_ptr<const ExportHandler> export_api;
  std::shared_ptr<const Readiness> readiness;  // GET /api/ready
  http::HandlerFunc request_metrics;    // the Prometheus request metrics' middleware
  http::HandlerFunc load_data_streams;  // counts the load-data streams in progress
  http::HandlerFunc process_metrics;  // GET /api/v1/metrics
  http::HandlerFunc exposition;       // GET /metrics_v2
  http::HandlerFunc swagger;          // GET /swagger/*any
  bool log_with_response = false;
};

// The service's router. Every request, matched or not, runs these
// middlewares in this order before the route's handler, each finishing its
// work after the rest of the chain has returned:
//   1. tracing: the server span, from the caller's trace headers;
//   2. the request metrics (counts, latencies, sizes), with the span's trace
//      ID as exemplar;
//   3. the request log line (not for the monitoring routes), in the span;
//   4. recovery: a handler that throws answers 500 and is logged.
std::unique_ptr<http::Router> NewRouter(const RouterDeps& deps);

}  // namespace api
