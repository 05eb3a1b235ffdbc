#include "metrics/factory.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "metrics/exposition.hpp"
#include "metrics/process_collector.hpp"
#include "metrics/request_labels.hpp"
#include "tracing/span_context.hpp"

namespace metrics {

namespace {

// Five buckets from 0.1 s, each 1.5 times the one before.
const std::vector<double> kDurationBuckets = {0.1, 0.15, 0.225, 0.3375, 0.50625};

std::vector<std::string> RequestLabelNames() { return {"method", "code", "path"}; }

std::vector<std::string> RequestLabelValues(const http::RequestContext& c) {
  return {SanitizeMethod(c.request().method), SanitizeCode(c.Writer().Status()), c.FullPath()};
}

Labels ExemplarLabels(const ExemplarFunc& exemplar, const http::RequestContext& c) {
  return exemplar ? exemplar(c.ctx()) : Labels{};
}

// A summary of one size per request, taken once the rest of the chain has returned.
http::HandlerFunc SizeSummary(Registry& registry, std::string name, std::string help,
                              std::int64_t (*size)(const http::RequestContext&)) {
  auto sizes = std::make_shared<SummaryVec>(std::move(name), std::move(help), RequestLabelNames());
  registry.MustRegister(sizes);
  return [sizes, size](http::RequestContext& c) {
    c.Next();
    sizes->WithLabelValues(RequestLabelValues(c)).Observe(static_cast<double>(size(c)));
  };
}

// The requests a route is serving at the moment.
class InProgressGauge final : public Collector {
 public:
  InProgressGauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

  std::vector<std::string> Names() const override { return {name_}; }

  core::Error Collect(std::vector<MetricFamily>& out) const override {
    out.push_back(SingleSeries(name_, help_, MetricType::kGauge, static_cast<double>(count_.load())));
    return {};
  }

  // Counts the request until the returned guard goes, however the chain ends (a handler's throw included).
  auto Enter() {
    ++count_;
    auto leave = [](std::atomic<std::int64_t>* count) { --*count; };
    return std::unique_ptr<std::atomic<std::int64_t>, decltype(leave)>(&count_, leave);
  }

 private:
  const std::string name_;
  const std::string help_;
  std::atomic<std::int64_t> count_{0};
};

void AnswerFailure(http::RequestContext& c, CounterVec& errors, std::string cause, const core::Error& err) {
  errors.WithLabelValues({std::move(cause)}).Add(1);
  c.Data(500, "text/plain; charset=utf-8", "An error has occurred while serving metrics:\n\n" + err.Text() + "\n");
}

void ServeExposition(http::RequestContext& c, const Registry& registry, CounterVec& errors) {
  core::Result<std::vector<MetricFamily>> families = registry.Gather();
  if (!families) return AnswerFailure(c, errors, "gathering", families.error());
  const http::Headers& headers = c.request().headers;
  const Format format = NegotiateFormat(headers.Get("Accept"));
  std::string body = Encode(format, *families);
  if (GzipAccepted(headers.Get("Accept-Encoding"))) {
    core::Result<std::string> compressed = Gzip(body);
    if (!compressed) return AnswerFailure(c, errors, "encoding", compressed.error());
    body = std::move(*compressed);
    c.Writer().Header().Set("Content-Encoding", "gzip");
  }
  // Only a client that went away makes the answer fail.
  if (c.Data(200, ContentType(format), body)) errors.WithLabelValues({"encoding"}).Add(1);
}

}  // namespace

Option WithTraceIDExemplar() {
  return [](Options& options) {
    options.exemplar = [](const core::Context& ctx) { return Labels{{"traceID", tracing::TraceIdText(ctx)}}; };
  };
}

Option WithServiceName(std::string name) {
  return [name = std::move(name)](Options& options) {
    std::erase_if(options.constant_labels, [](const Label& label) { return label.name == "service"; });
    options.constant_labels.push_back({"service", name});
  };
}

MetricsFactory::MetricsFactory(const std::vector<Option>& options) {
  for (const Option& option : options) option(options_);
  registry_ = std::make_shared<Registry>(options_.constant_labels);
  registry_->MustRegister(NewProcessCollector());
  registry_->MustRegister(NewRuntimeCollector());
  handler_errors_ = std::make_shared<CounterVec>(
      "promhttp_metric_handler_errors_total", "Total number of internal errors encountered by the promhttp metric handler.",
      std::vector<std::string>{"cause"});
  // Both causes show from the start, at 0.
  handler_errors_->WithLabelValues({"gathering"}).Add(0);
  handler_errors_->WithLabelValues({"encoding"}).Add(0);
  registry_->MustRegister(handler_errors_);
}

http::HandlerFunc MetricsFactory::RequestsTotal() {
  auto requests = std::make_shared<CounterVec>("http_requests_total", "Tracks the number of HTTP requests.",
                                               RequestLabelNames());
  registry_->MustRegister(requests);
  return [requests, exemplar = options_.exemplar](http::RequestContext& c) {
    c.Next();
    requests->WithLabelValues(RequestLabelValues(c)).Add(1, ExemplarLabels(exemplar, c));
  };
}

http::HandlerFunc MetricsFactory::RequestDuration() {
  auto durations = std::make_shared<HistogramVec>("http_request_duration_seconds",
                                                  "Tracks the latencies for HTTP requests.", RequestLabelNames(),
                                                  Histogram::Config{kDurationBuckets});
  registry_->MustRegister(durations);
  return [durations, exemplar = options_.exemplar](http::RequestContext& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    durations->WithLabelValues(RequestLabelValues(c)).Observe(seconds, ExemplarLabels(exemplar, c));
  };
}

http::HandlerFunc MetricsFactory::RequestSize() {
  return SizeSummary(*registry_, "http_request_size_bytes", "Tracks the size of HTTP requests.",
                     [](const http::RequestContext& c) { return ApproximateRequestSize(c.request()); });
}

http::HandlerFunc MetricsFactory::ResponseSize() {
  return SizeSummary(*registry_, "http_response_size_bytes", "Tracks the size of HTTP responses.",
                     [](const http::RequestContext& c) { return c.Writer().Size(); });
}

http::HandlerFunc MetricsFactory::InProgress(std::string name, std::string help) {
  auto gauge = std::make_shared<InProgressGauge>(std::move(name), std::move(help));
  registry_->MustRegister(gauge);
  return [gauge](http::RequestContext& c) {
    const auto in_progress = gauge->Enter();
    c.Next();
  };
}

http::HandlerFunc MetricsFactory::Metrics() const {
  return [registry = registry_, errors = handler_errors_](http::RequestContext& c) {
    ServeExposition(c, *registry, *errors);
  };
}

std::shared_ptr<MetricsFactory> NewMetricsFactory(const std::vector<Option>& options) {
  return std::make_shared<MetricsFactory>(options);
}

}  // namespace metrics
