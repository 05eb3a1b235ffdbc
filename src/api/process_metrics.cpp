#include "api/process_metrics.hpp"

namespace api {

http::HandlerFunc GetMetrics(std::shared_ptr<metrics::ProcessStats> stats,
                             std::shared_ptr<const http::RestService> rest_service) {
  return [stats = std::move(stats), rest_service = std::move(rest_service)](http::RequestContext& c) {
    auto desc = stats->DoStats(c.ctx());
    if (!desc) {
      rest_service->ResponseError(c, desc.error());
      return;
    }
    c.Abort();
    http::WriteJsonAnswer(*rest_service, c, *desc);
  };
}

}  // namespace api
