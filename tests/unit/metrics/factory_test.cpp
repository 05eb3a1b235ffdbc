#include "metrics/factory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/abort.hpp"
#include "http/rest_service.hpp"
#include "http/router.hpp"
#include "tracing/span_context.hpp"
#include "tracing/tracer.hpp"
#include "wire/service_error.hpp"
#include "http_test_client.hpp"

namespace metrics {
namespace {

using http::testing::Answer;
using http::testing::Fetch;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kAcceptOpenMetrics = "Accept: application/openmetrics-text; version=1.0.0\r\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Inflate(std::string_view data) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

// Fails to collect while switched on.
class SwitchableFailure final : public Collector {
 public:
  std::vector<std::string> Names() const override { return {"switchable"}; }
  core::Error Collect(std::vector<MetricFamily>&) const override {
    return failing ? core::NewError("the figure is out of reach") : core::Error();
  }
  std::atomic<bool> failing = true;
};

// The service's chain on a real server: a span for every request, the four
// request metrics, a few routes and the exposition.
class RequestMetricsTest : public ::testing::Test {
 protected:
  std::unique_ptr<http::Router> BuildRouter() {
    auto router = std::make_unique<http::Router>();
    router->Use(
        [this](http::RequestContext& c) {
          auto [ctx, span] = tracing::GetTracer("test").Start(c.ctx(), "request");
          c.SetCtx(ctx);
          {
            std::lock_guard lock(mu_);
            trace_ids_.push_back(tracing::TraceIdText(ctx));
          }
          c.Next();
          span->End();
        },
        factory_.RequestMetrics());
    router->Get("/api/v1/info", [](http::RequestContext& c) { c.Data(200, "application/json", R"({"a":1})"); });
    router->Get("/api/v1/archive/:id/download", [](http::RequestContext& c) { c.Data(200, "text/plain", "x"); });
    router->Post("/api/module/v1/check-connection", [](http::RequestContext& c) { c.Writer().WriteHeader(200); });
    // Fails as :how says: through the rest service with an error of the
    // database's or of the service's, or with a 500 written straight.
    router->Get("/api/v1/failing/:how", [this](http::RequestContext& c) {
      const std::string_view how = c.Param("how");
      if (how == "database") return rest_.ResponseError(c, kDatabaseSaidNo);
      if (how == "service") return rest_.ResponseError(c, core::NewError("a fault of the service"));
      if (how == "refused") return rest_.ResponseError(c, wire::NewBadRequest("bad input"));
      c.Data(500, "text/plain", "written straight");
    });
    router->Get("/metrics_v2", factory_.Metrics());
    return router;
  }

  std::string Scrape(std::string_view extra_headers = {}) {
    Answer answer = Fetch(port(), "GET", "/metrics_v2", {}, extra_headers);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  }
  std::vector<std::string> TraceIds() {
    std::lock_guard lock(mu_);
    return trace_ids_;
  }
  std::uint16_t port() const { return server_.port(); }

  MetricsFactory factory_{{WithTraceIDExemplar(), WithServiceName("database-oracle")}};
  const core::Error kDatabaseSaidNo = core::NewError("the database said no");
  const http::RestService rest_{[this](const core::Error& err) {
    return core::Is(err, kDatabaseSaidNo) ? http::FailureCause::kDatabase : http::FailureCause::kService;
  }};
  std::mutex mu_;
  std::vector<std::string> trace_ids_;
  const std::unique_ptr<http::Router> router_ = BuildRouter();
  http::testing::RunningServer server_{[this](http::RequestContext& c) { router_->Serve(c); }};
};

TEST_F(RequestMetricsTest, CountsAnUnmatchedPathWithAnEmptyPathAnd404) {
  EXPECT_EQ(Fetch(port(), "GET", "/nowhere").status, 404);
  EXPECT_THAT(Lines(Scrape()),
              Contains(R"(http_requests_total{code="404",method="get",path="",service="database-oracle"} 1)"));
}

TEST_F(RequestMetricsTest, CountsAMixedCaseMethodAsUnknown) {
  Fetch(port(), "Get", "/api/v1/info");
  EXPECT_THAT(Scrape(), HasSubstr(R"(http_requests_total{code="404",method="unknown",path="",)"));
}

TEST_F(RequestMetricsTest, LabelsTheRoutePatternRatherThanThePath) {
  Fetch(port(), "GET", "/api/v1/archive/1/download");
  Fetch(port(), "GET", "/api/v1/archive/2/download");
  EXPECT_THAT(Lines(Scrape()), Contains(R"(http_requests_total{code="200",method="get",)"
                                        R"(path="/api/v1/archive/:id/download",service="database-oracle"} 2)"));
}

TEST_F(RequestMetricsTest, ObservesMinusOneForAnAnswerWithoutBody) {
  EXPECT_EQ(Fetch(port(), "POST", "/api/module/v1/check-connection", "{}").status, 200);
  const std::string labels = R"({code="200",method="post",path="/api/module/v1/check-connection",service="database-oracle"})";
  const std::vector<std::string> lines = Lines(Scrape());
  EXPECT_THAT(lines, Contains("http_response_size_bytes_sum" + labels + " -1"));
  EXPECT_THAT(lines, Contains("http_response_size_bytes_count" + labels + " 1"));
}

TEST_F(RequestMetricsTest, ObservesTheApproximateRequestSize) {
  const std::string target = "/api/module/v1/check-connection?x=1";
  Fetch(port(), "POST", target, "{}", "X-Test: ab\r\n");
  // URL, method, protocol, host "test", X-Test and Content-Length, the declared length.
  const std::size_t size = target.size() + 4 + 8 + 4 + (6 + 2) + (14 + 1) + 2;
  EXPECT_THAT(Lines(Scrape()), Contains(R"(http_request_size_bytes_sum{code="200",method="post",)"
                                        R"(path="/api/module/v1/check-connection",service="database-oracle"} )" +
                                        std::to_string(size)));
}

// The platform's histogram, and a wider one beside it.
TEST_F(RequestMetricsTest, TimesRequestsInBothHistograms) {
  Fetch(port(), "GET", "/api/v1/info");
  const std::string labels = R"(code="200",method="get",path="/api/v1/info",service="database-oracle")";
  const std::vector<std::string> lines = Lines(Scrape());
  EXPECT_THAT(lines, Contains("# HELP http_request_duration_seconds Tracks the latencies for HTTP requests."));
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> histograms = {
      {"http_request_duration_seconds", {"0.1", "0.15", "0.225", "0.3375", "0.50625"}},
      {"http_request_latency_seconds",
       {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "30"}},
  };
  for (const auto& [name, buckets] : histograms) {
    for (std::string_view le : buckets) {
      EXPECT_THAT(lines, Contains(StartsWith(name + "_bucket{" + labels + ",le=\"" + std::string(le) + "\"} ")));
    }
    EXPECT_THAT(lines, Contains(name + "_bucket{" + labels + ",le=\"+Inf\"} 1"));
    EXPECT_THAT(lines, Contains(name + "_count{" + labels + "} 1"));
  }
}

// Server errors by cause: the rest service's classifier decides; a 5xx it did
// not answer is the service's; a 4xx is no failure.
TEST_F(RequestMetricsTest, CountsServerErrorsByCause) {
  const std::vector<std::pair<std::string, int>> requests = {
      {"database", 500}, {"database", 500}, {"service", 500}, {"straight", 500}, {"refused", 400}};
  for (const auto& [how, status] : requests) EXPECT_EQ(Fetch(port(), "GET", "/api/v1/failing/" + how).status, status);
  const std::string labels = R"(method="get",path="/api/v1/failing/:how",service="database-oracle")";
  const std::vector<std::string> lines = Lines(Scrape());
  EXPECT_THAT(lines, Contains(R"(http_request_failures_total{cause="database",)" + labels + "} 2"));
  EXPECT_THAT(lines, Contains(R"(http_request_failures_total{cause="service",)" + labels + "} 2"));
}

TEST_F(RequestMetricsTest, ShowsBothFailureCausesAtZeroFromARoutesFirstRequest) {
  Fetch(port(), "GET", "/api/v1/info");
  const std::string labels = R"(method="get",path="/api/v1/info",service="database-oracle")";
  const std::vector<std::string> lines = Lines(Scrape());
  EXPECT_THAT(lines, Contains(R"(http_request_failures_total{cause="database",)" + labels + "} 0"));
  EXPECT_THAT(lines, Contains(R"(http_request_failures_total{cause="service",)" + labels + "} 0"));
}

TEST_F(RequestMetricsTest, ShowsTheRequestsTraceIdAsExemplarInOpenMetrics) {
  Fetch(port(), "GET", "/api/v1/info");
  const std::string trace_id = TraceIds().at(0);
  ASSERT_NE(trace_id, std::string(32, '0'));

  Answer answer = Fetch(port(), "GET", "/metrics_v2", {}, kAcceptOpenMetrics);
  EXPECT_EQ(answer.headers.Get("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  const std::string labels = R"(code="200",method="get",path="/api/v1/info",service="database-oracle")";
  const std::string exemplar = " # {traceID=\"" + trace_id + "\"} ";
  const std::vector<std::string> lines = Lines(answer.body);
  EXPECT_THAT(lines, Contains(StartsWith("http_requests_total{" + labels + "} 1.0" + exemplar + "1.0 ")));
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("http_request_duration_seconds_bucket{" + labels + ","),
                                    HasSubstr(exemplar))));
  EXPECT_THAT(answer.body, EndsWith("# EOF\n"));

  // The text format shows no exemplars.
  answer = Fetch(port(), "GET", "/metrics_v2");
  EXPECT_EQ(answer.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(answer.body, Not(HasSubstr("traceID")));
}

TEST_F(RequestMetricsTest, EverySeriesCarriesTheServiceLabel) {
  Fetch(port(), "GET", "/api/v1/info");
  const std::string text = Scrape();
  std::set<std::string> families;
  for (const std::string& line : Lines(text)) {
    if (line.starts_with("# TYPE ")) families.insert(line.substr(7, line.find(' ', 7) - 7));
    if (!line.starts_with("#")) {
      EXPECT_THAT(line, HasSubstr(R"(service="database-oracle")"));
    }
  }
  for (const char* name : {"http_requests_total", "http_request_duration_seconds", "http_request_latency_seconds",
                           "http_request_failures_total", "http_request_size_bytes",
                           "http_response_size_bytes", "process_cpu_seconds_total", "process_open_fds",
                           "process_max_fds", "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                           "process_resident_memory_bytes", "process_start_time_seconds", "runtime_os_threads",
                           "promhttp_metric_handler_errors_total"}) {
    EXPECT_TRUE(families.count(name)) << name;
  }
  const std::vector<std::string> lines = Lines(text);
  EXPECT_THAT(lines, Contains(R"(promhttp_metric_handler_errors_total{cause="encoding",service="database-oracle"} 0)"));
  EXPECT_THAT(lines, Contains(R"(promhttp_metric_handler_errors_total{cause="gathering",service="database-oracle"} 0)"));
}

TEST_F(RequestMetricsTest, CompressesWhenTheScraperAcceptsGzip) {
  Answer plain = Fetch(port(), "GET", "/metrics_v2");
  EXPECT_EQ(plain.headers.Get("Content-Encoding"), "");

  Answer compressed = Fetch(port(), "GET", "/metrics_v2", {}, "Accept-Encoding: gzip, deflate\r\n");
  EXPECT_EQ(compressed.status, 200);
  EXPECT_EQ(compressed.headers.Get("Content-Encoding"), "gzip");
  EXPECT_THAT(Lines(Inflate(compressed.body)),
              Contains(R"(http_requests_total{code="200",method="get",path="/metrics_v2",service="database-oracle"} 1)"));
}

TEST_F(RequestMetricsTest, AnswersAGatheringFailureWith500AndCountsIt) {
  auto failure = std::make_shared<SwitchableFailure>();
  factory_.registry().MustRegister(failure);
  Answer answer = Fetch(port(), "GET", "/metrics_v2");
  EXPECT_EQ(answer.status, 500);
  EXPECT_THAT(answer.body, HasSubstr("the figure is out of reach"));

  failure->failing = false;
  const std::vector<std::string> lines = Lines(Scrape());
  EXPECT_THAT(lines, Contains(R"(promhttp_metric_handler_errors_total{cause="gathering",service="database-oracle"} 1)"));
  EXPECT_THAT(lines, Contains(R"(http_requests_total{code="500",method="get",path="/metrics_v2",service="database-oracle"} 1)"));
}

TEST_F(RequestMetricsTest, RegisteringAMetricTwiceAborts) {
  EXPECT_THROW(factory_.RequestMetrics(), core::Abort);
}

// An answer that is not flushed leaves when the chain returns: by then the
// request is no longer counted.
TEST(MetricsFactory, InProgressCountsTheRequestsOfItsRoutesWhileTheyRun) {
  MetricsFactory factory;
  http::Router router;
  std::promise<void> entered;
  std::promise<void> release;
  router.Post("/stream", factory.InProgress("streams_in_progress", "Streams being answered."),
              [&, released = release.get_future().share()](http::RequestContext& c) {
                entered.set_value();
                released.wait();
                c.Data(200, "text/plain", "done");
              });
  router.Get("/metrics_v2", factory.Metrics());
  http::testing::RunningServer server([&router](http::RequestContext& c) { router.Serve(c); });
  const auto scrape = [&] { return Lines(Fetch(server.port(), "GET", "/metrics_v2").body); };
  EXPECT_THAT(scrape(), Contains("streams_in_progress 0"));
  EXPECT_THAT(scrape(), Contains("# TYPE streams_in_progress gauge"));

  std::thread client([&] { EXPECT_EQ(Fetch(server.port(), "POST", "/stream", "{}").body, "done"); });
  entered.get_future().wait();
  EXPECT_THAT(scrape(), Contains("streams_in_progress 1"));
  release.set_value();
  client.join();
  EXPECT_THAT(scrape(), Contains("streams_in_progress 0"));
}

TEST(MetricsFactory, WithoutExemplarFunctionObservesPlainly) {
  MetricsFactory factory;
  http::Router router;
  router.Use(factory.RequestMetrics());
  router.Get("/metrics_v2", factory.Metrics());
  http::testing::RunningServer server([&router](http::RequestContext& c) { router.Serve(c); });
  Fetch(server.port(), "GET", "/metrics_v2");
  Answer answer = Fetch(server.port(), "GET", "/metrics_v2", {}, kAcceptOpenMetrics);
  EXPECT_THAT(Lines(answer.body), Contains(R"(http_requests_total{code="200",method="get",path="/metrics_v2"} 1.0)"));
}

}  // namespace
}  // namespace metrics
