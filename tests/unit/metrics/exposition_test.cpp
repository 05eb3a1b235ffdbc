#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace metrics {
namespace {

constexpr std::string_view kTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";

Labels RequestLabels() {
  return {{"code", "200"}, {"method", "get"}, {"path", "/api/v1/info"}, {"service", "database-oracle"}};
}

Exemplar TraceExemplar(double value) {
  // 1700000000.123 s after the epoch.
  const std::chrono::system_clock::time_point at{std::chrono::nanoseconds(1'700'000'000'123'000'000)};
  return Exemplar{{{"traceID", std::string(kTraceId)}}, value, at};
}

// What a registry holding the request metrics of one kind of request, a
// process gauge and a gauge with awkward texts gathers.
std::vector<MetricFamily> SmallRegistry() {
  MetricFamily duration{"http_request_duration_seconds", "Tracks the latencies for HTTP requests.",
                        MetricType::kHistogram, {}};
  Metric& observed = duration.metrics.emplace_back();
  observed.labels = RequestLabels();
  observed.count = 2;
  observed.sum = 0.75;
  observed.buckets = {{0.1, 1, TraceExemplar(0.05)},
                      {0.15, 1, std::nullopt},
                      {std::numeric_limits<double>::infinity(), 2, TraceExemplar(0.7)}};

  MetricFamily size{"http_request_size_bytes", "Tracks the size of HTTP requests.", MetricType::kSummary, {}};
  Metric& sized = size.metrics.emplace_back();
  sized.labels = RequestLabels();
  sized.count = 2;
  sized.sum = 250;

  MetricFamily requests{"http_requests_total", "Tracks the number of HTTP requests.", MetricType::kCounter, {}};
  Metric& counted = requests.metrics.emplace_back();
  counted.labels = RequestLabels();
  counted.value = 2;
  counted.exemplar = TraceExemplar(1);

  MetricFamily fds{"process_open_fds", "Number of open file descriptors.", MetricType::kGauge, {}};
  Metric& open = fds.metrics.emplace_back();
  open.labels = {{"service", "database-oracle"}};
  open.value = 12;

  MetricFamily weird{"weird", "back\\slash\nnewline \"quoted\"", MetricType::kGauge, {}};
  Metric& odd = weird.metrics.emplace_back();
  odd.labels = {{"v", "a\"b\\c\nd"}};
  odd.value = 1.5e-05;

  return {duration, size, requests, fds, weird};
}

TEST(Encode, WritesTheTextFormat) {
  const std::string labels = R"(code="200",method="get",path="/api/v1/info",service="database-oracle")";
  const std::string expected =
      "# HELP http_request_duration_seconds Tracks the latencies for HTTP requests.\n"
      "# TYPE http_request_duration_seconds histogram\n"
      "http_request_duration_seconds_bucket{" + labels + ",le=\"0.1\"} 1\n"
      "http_request_duration_seconds_bucket{" + labels + ",le=\"0.15\"} 1\n"
      "http_request_duration_seconds_bucket{" + labels + ",le=\"+Inf\"} 2\n"
      "http_request_duration_seconds_sum{" + labels + "} 0.75\n"
      "http_request_duration_seconds_count{" + labels + "} 2\n"
      "# HELP http_request_size_bytes Tracks the size of HTTP requests.\n"
      "# TYPE http_request_size_bytes summary\n"
      "http_request_size_bytes_sum{" + labels + "} 250\n"
      "http_request_size_bytes_count{" + labels + "} 2\n"
      "# HELP http_requests_total Tracks the number of HTTP requests.\n"
      "# TYPE http_requests_total counter\n"
      "http_requests_total{" + labels + "} 2\n"
      "# HELP process_open_fds Number of open file descriptors.\n"
      "# TYPE process_open_fds gauge\n"
      "process_open_fds{service=\"database-oracle\"} 12\n"
      "# HELP weird back\\\\slash\\nnewline \"quoted\"\n"
      "# TYPE weird gauge\n"
      "weird{v=\"a\\\"b\\\\c\\nd\"} 1.5e-05\n";
  EXPECT_EQ(Encode(Format::kText, SmallRegistry()), expected);
}

TEST(Encode, WritesOpenMetricsWithExemplars) {
  const std::string labels = R"(code="200",method="get",path="/api/v1/info",service="database-oracle")";
  const std::string exemplar = std::string(" # {traceID=\"") + std::string(kTraceId) + "\"} ";
  const std::string at = " 1.700000000123e+09";
  const std::string expected =
      "# HELP http_request_duration_seconds Tracks the latencies for HTTP requests.\n"
      "# TYPE http_request_duration_seconds histogram\n"
      "http_request_duration_seconds_bucket{" + labels + ",le=\"0.1\"} 1" + exemplar + "0.05" + at + "\n"
      "http_request_duration_seconds_bucket{" + labels + ",le=\"0.15\"} 1\n"
      "http_request_duration_seconds_bucket{" + labels + ",le=\"+Inf\"} 2" + exemplar + "0.7" + at + "\n"
      "http_request_duration_seconds_sum{" + labels + "} 0.75\n"
      "http_request_duration_seconds_count{" + labels + "} 2\n"
      "# HELP http_request_size_bytes Tracks the size of HTTP requests.\n"
      "# TYPE http_request_size_bytes summary\n"
      "http_request_size_bytes_sum{" + labels + "} 250.0\n"
      "http_request_size_bytes_count{" + labels + "} 2\n"
      "# HELP http_requests Tracks the number of HTTP requests.\n"
      "# TYPE http_requests counter\n"
      "http_requests_total{" + labels + "} 2.0" + exemplar + "1.0" + at + "\n"
      "# HELP process_open_fds Number of open file descriptors.\n"
      "# TYPE process_open_fds gauge\n"
      "process_open_fds{service=\"database-oracle\"} 12.0\n"
      "# HELP weird back\\\\slash\\nnewline \\\"quoted\\\"\n"
      "# TYPE weird gauge\n"
      "weird{v=\"a\\\"b\\\\c\\nd\"} 1.5e-05\n"
      "# EOF\n";
  EXPECT_EQ(Encode(Format::kOpenMetrics, SmallRegistry()), expected);
}

TEST(Encode, WritesNumbersAsPrometheusClientsDo) {
  struct Case {
    double value;
    std::string_view text;
    std::string_view open_metrics;
  };
  const Case cases[] = {
      {0, "0", "0.0"},
      {-0.0, "0", "0.0"},
      {1, "1", "1.0"},
      {-1, "-1", "-1.0"},
      {2, "2", "2.0"},
      {0.1, "0.1", "0.1"},
      {0.50625, "0.50625", "0.50625"},
      {123456, "123456", "123456.0"},
      {1e6, "1e+06", "1e+06"},
      {1234567, "1.234567e+06", "1.234567e+06"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "1e-05"},
      {18446744073709551615.0, "1.8446744073709552e+19", "1.8446744073709552e+19"},
      {std::nan(""), "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf", "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf", "-Inf"},
  };
  for (const Case& c : cases) {
    MetricFamily family{"g", "h", MetricType::kGauge, {}};
    family.metrics.emplace_back().value = c.value;
    EXPECT_EQ(Encode(Format::kText, {family}), "# HELP g h\n# TYPE g gauge\ng " + std::string(c.text) + "\n");
    EXPECT_EQ(Encode(Format::kOpenMetrics, {family}),
              "# HELP g h\n# TYPE g gauge\ng " + std::string(c.open_metrics) + "\n# EOF\n");
  }
}

TEST(NegotiateFormat, ChoosesOpenMetricsOnlyWhenPreferred) {
  const std::pair<std::string_view, Format> cases[] = {
      {"", Format::kText},
      {"*/*", Format::kText},
      {"text/plain", Format::kText},
      {"text/plain; version=0.0.4", Format::kText},
      {"application/openmetrics-text", Format::kOpenMetrics},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", Format::kOpenMetrics},
      {"application/openmetrics-text;version=0.0.1", Format::kOpenMetrics},
      {"Application/OpenMetrics-Text", Format::kOpenMetrics},
      {"application/openmetrics-text; version=2.0.0", Format::kText},
      {"text/plain;q=0.5, application/openmetrics-text;q=0.9", Format::kOpenMetrics},
      {"application/openmetrics-text;q=0.3, text/plain;version=0.0.4;q=0.5", Format::kText},
      {"text/plain;version=9.9.9, application/openmetrics-text;q=0.1", Format::kOpenMetrics},
      // What Prometheus servers send.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kOpenMetrics},
  };
  for (const auto& [accept, format] : cases) EXPECT_EQ(NegotiateFormat(accept), format) << accept;
}

TEST(GzipAccepted, NeedsGzipAmongTheEncodings) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},           {"gzip", true},          {"deflate, gzip", true}, {"gzip;q=1.0", true},
      {" gzip ,br", true},   {"x-gzip", false},       {"br", false},           {"gzipped", false},
  };
  for (const auto& [accept_encoding, accepted] : cases) {
    EXPECT_EQ(GzipAccepted(accept_encoding), accepted) << accept_encoding;
  }
}

}  // namespace
}  // namespace metrics
