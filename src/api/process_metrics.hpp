#pragma once

#include <memory>

#include "http/rest_service.hpp"
#include "metrics/process_stats.hpp"

namespace api {

// GET /api/v1/metrics: the CPU and memory use of the process.
http::HandlerFunc GetMetrics(std::shared_ptr<metrics::ProcessStats> stats,
                             std::shared_ptr<const http::RestService> rest_service);

}  // namespace api
