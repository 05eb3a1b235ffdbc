#pragma once
// The route table and the middleware chain of the service.

#include <memory>
#include <vector>

#include "api/export_api.hpp"
#include "api/plugin_api.hpp"
#include "http/router.hpp"

namespace api {

struct RouterDeps {
  std::shared_ptr<const Handler> plugin_api;
  std::shared_ptr<const ExportHandler> export_api;
  // The four request-metric middlewares, in chain order.
  std::vector<http::HandlerFunc> request_metrics;
  http::HandlerFunc load_data_streams;  // counts the load-data streams in progress
  http::HandlerFunc process_metrics;  // GET /api/v1/metrics
  http::HandlerFunc exposition;       // GET /metrics_v2
  http::HandlerFunc swagger;          // GET /swagger/*any
  bool log_with_response = false;
};

std::unique_ptr<http::Router> NewRouter(const RouterDeps& deps);

}  // namespace api
