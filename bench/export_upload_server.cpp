// The service's router and server around the test CSV exporter, keeping no
// output: what an upload costs the service itself. Prints its port, then
// serves until killed. Run by bench/export_upload_bench.sh.

#include <cstdio>

#include "api/router.hpp"
#include "csv_exporter.hpp"
#include "http/server.hpp"

int main() {
  auto source = std::make_shared<const usecase::testing::CsvExporter>(
      usecase::testing::CsvExporter::Settings{.keep_output = false});
  auto rest = std::make_shared<const http::RestService>();
  api::RouterDeps deps;
  deps.plugin_api = std::make_shared<const api::Handler>(rest, source);
  deps.export_api = std::make_shared<const api::ExportHandler>(rest, source);
  deps.load_data_streams = deps.process_metrics = deps.exposition = deps.swagger = [](http::RequestContext&) {};
  deps.request_metrics = [](http::RequestContext& c) { c.Next(); };
  std::unique_ptr<http::Router> router = api::NewRouter(deps);
  http::Server server(
      {.host = "127.0.0.1"}, [&router](http::RequestContext& c) { router->Serve(c); },
      [&router](http::Request& request) { return router->RunsWithoutBlocking(request); },
      [&router](http::Request& request) { return router->StreamsBody(request); });
  core::Error err = server.Start(core::Context::Background(), [](std::uint16_t port) {
    std::printf("%u\n", port);
    std::fflush(stdout);
  });
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}
