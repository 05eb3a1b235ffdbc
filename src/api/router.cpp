#include "api/router.hpp"

#include "api/health_check.hpp"
#include "http/middlewares.hpp"

namespace api {
namespace {

// The request log leaves out what monitoring polls.
const std::vector<std::string> kSkipPaths = {"/api/v1/metrics", "/api/health-check", "/api/ready", "/metrics_v2"};

template <auto Method, typename H>
http::HandlerFunc Bound(const std::shared_ptr<const H>& handler) {
  return [handler](http::RequestContext& c) { ((*handler).*Method)(c); };
}

void registerHandlers(http::Router& router, const RouterDeps& deps) {
  const auto& h = deps.plugin_api;
  // What only reads memory or /proc answers on the I/O threads; the rest may
  // wait for a database.
  const http::RouterGroup quick = router.NonBlocking();
  quick.Get("/api/health-check", Check);
  quick.Get("/api/ready", Bound<&Readiness::Check>(deps.readiness));
  quick.Get("/metrics_v2", deps.exposition);
  quick.Get("/swagger/*any", deps.swagger);

  const http::RouterGroup quick_v1 = quick.Group("/api/v1");
  quick_v1.Get("/metrics", deps.process_metrics);
  quick_v1.Get("/info", Bound<&Handler::Info>(h));
  quick_v1.Get("/aggregate-func-implemented", Bound<&Handler::AggregateFuncsImplemented>(h));

  auto v1 = router.Group("/api/v1");
  v1.Post("/get-columns", Bound<&Handler::GetColumns>(h));
  v1.Post("/load-data", deps.load_data_streams, Bound<&Handler::LoadDataMiddleware>(h), Bound<&Handler::LoadData>(h));
  v1.Post("/dataset-list", Bound<&Handler::DatasetList>(h));
  v1.Post("/dataset-table", Bound<&Handler::DatasetTable>(h));
  v1.Post("/get-rows", Bound<&Handler::GetRows>(h));
  v1.Post("/get-dsn", Bound<&Handler::GetDsn>(h));
  v1.Post("/aggregate", Bound<&Handler::Aggregate>(h));
  v1.Post("/count-aggregate", Bound<&Handler::CountAggregate>(h));
  v1.Post("/table-list", Bound<&Handler::TableList>(h));

  // A source without an exporter answers these with 501, their bodies unread.
  const auto& e = deps.export_api;
  v1.Post("/archive", Bound<&ExportHandler::CreateArchive>(e));
  v1.Post("/archive/:id/download", Bound<&ExportHandler::DownloadArchive>(e));
  const http::RouterGroup uploads = v1.StreamingBody();
  uploads.Post("/export", Bound<&ExportHandler::Export>(e));
  uploads.Post("/archive/:id/:page_name/export", Bound<&ExportHandler::ExportToArchive>(e));

  router.Group("/api/module/v1").Post("/check-connection", Bound<&Handler::CheckConnection>(h));
}

}  // namespace

std::unique_ptr<http::Router> NewRouter(const RouterDeps& deps) {
  auto router = std::make_unique<http::Router>();
  // The order the header states.
  router->Use(http::Tracing(), deps.request_metrics,
              http::LogMiddleware({http::formatter, kSkipPaths, deps.log_with_response}),
              http::RecoveryMiddleware());
  registerHandlers(*router, deps);
  return router;
}

}  // namespace api
