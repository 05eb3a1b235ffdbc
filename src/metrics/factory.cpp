#include "metrics/factory.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "http/failure_cause.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process_collector.hpp"
#include "metrics/request_labels.hpp"
#include "tracing/span_context.hpp"

namespace metrics {

namespace {

// Five buckets from 0.1 s, each 1.5 times the one before: the platform's
// dashboards read these, so they stay as they are.
const std::vector<double> kDurationBuckets = {0.1, 0.15, 0.225, 0.3375, 0.50625};
// From an answer out of the session pool's idle sessions (milliseconds) to a
// login that waits out database.connect_timeout (20 s by default).
const std::vector<double> kLatencyBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

std::vector<std::string> RequestLabelNames() { return {"method", "code", "path"}; }
std::vector<std::string> FailureLabelNames() { return {"method", "path", "cause"}; }

// The series of one method, code and path, found with one look-up per
// request: the key is the three label values joined with NUL bytes, which
// none of them holds.
class RequestSeries {
 public:
  struct Set {
    Summary* request_size;
    Histogram* duration;
    Histogram* latency;
    Summary* response_size;
    Counter* total;
    // By cause; both made at 0 with the route's first request, so that a
    // rate over them counts the first failure too.
    std::array<Counter*, std::size(http::kFailureCauses)> failures;
  };

  RequestSeries(Registry& registry)
      : request_sizes_(std::make_shared<SummaryVec>("http_request_size_bytes", "Tracks the size of HTTP requests.",
                                                    RequestLabelNames())),
        durations_(std::make_shared<HistogramVec>("http_request_duration_seconds",
                                                  "Tracks the latencies for HTTP requests.", RequestLabelNames(),
                                                  Histogram::Config{kDurationBuckets})),
        latencies_(std::make_shared<HistogramVec>(
            "http_request_latency_seconds", "Latencies of HTTP requests, from 5 ms to 30 s and beyond.",
            RequestLabelNames(), Histogram::Config{kLatencyBuckets})),
        response_sizes_(std::make_shared<SummaryVec>("http_response_size_bytes", "Tracks the size of HTTP responses.",
                                                     RequestLabelNames())),
        totals_(std::make_shared<CounterVec>("http_requests_total", "Tracks the number of HTTP requests.",
                                             RequestLabelNames())),
        failures_(std::make_shared<CounterVec>(
            "http_request_failures_total",
            "HTTP requests answered with a server error (5xx), by cause: the service's own or a database's.",
            FailureLabelNames())) {
    registry.MustRegister(request_sizes_);
    registry.MustRegister(durations_);
    registry.MustRegister(latencies_);
    registry.MustRegister(response_sizes_);
    registry.MustRegister(totals_);
    registry.MustRegister(failures_);
  }

  const Set& Of(const http::RequestContext& c) {
    const std::string method = SanitizeMethod(c.request().method);
    const std::string code = SanitizeCode(c.Writer().Status());
    thread_local std::string key;
    key.assign(method).append(1, '\0').append(code).append(1, '\0').append(c.FullPath());
    {
      std::shared_lock lock(mu_);
      if (auto it = sets_.find(std::string_view(key)); it != sets_.end()) return it->second;
    }
    const std::vector<std::string> values{method, code, std::string(c.FullPath())};
    Set set{&request_sizes_->WithLabelValues(values), &durations_->WithLabelValues(values),
            &latencies_->WithLabelValues(values),     &response_sizes_->WithLabelValues(values),
            &totals_->WithLabelValues(values),        {}};
    for (const http::FailureCause cause : http::kFailureCauses) {
      set.failures[static_cast<std::size_t>(cause)] = &failures_->WithLabelValues(
          {method, std::string(c.FullPath()), std::string(http::FailureCauseName(cause))});
    }
    std::unique_lock lock(mu_);
    return sets_.try_emplace(key, set).first->second;
  }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  const std::shared_ptr<SummaryVec> request_sizes_;
  const std::shared_ptr<HistogramVec> durations_;
  const std::shared_ptr<HistogramVec> latencies_;
  const std::shared_ptr<SummaryVec> response_sizes_;
  const std::shared_ptr<CounterVec> totals_;
  const std::shared_ptr<CounterVec> failures_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, Set, KeyHash, std::equal_to<>> sets_;
};

Labels ExemplarLabels(const ExemplarFunc& exemplar, const http::RequestContext& c) {
  return exemplar ? exemplar(c.ctx()) : Labels{};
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

http::HandlerFunc MetricsFactory::RequestMetrics() {
  auto series = std::make_shared<RequestSeries>(*registry_);
  return [series, exemplar = options_.exemplar](http::RequestContext& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const RequestSeries::Set& set = series->Of(c);
    set.request_size->Observe(static_cast<double>(ApproximateRequestSize(c.request())));
    set.response_size->Observe(static_cast<double>(c.Writer().Size()));
    const Labels exemplar_labels = ExemplarLabels(exemplar, c);
    set.duration->Observe(seconds, exemplar_labels);
    set.latency->Observe(seconds, exemplar_labels);
    set.total->Add(1, exemplar_labels);
    if (c.Writer().Status() >= 500) {
      set.failures[static_cast<std::size_t>(http::RecordedFailureCause(c))]->Add(1, exemplar_labels);
    }
  };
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
