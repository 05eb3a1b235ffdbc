#include "cmd/log_shipping_metrics.hpp"

#include <string>
#include <utility>
#include <vector>

namespace cmd {
namespace {

class LogShippingCollector final : public metrics::Collector {
 public:
  explicit LogShippingCollector(std::shared_ptr<const amqp::ShippingCounts> counts) : counts_(std::move(counts)) {}

  std::vector<std::string> Names() const override {
    return {"log_shipping_lines_queued", "log_shipping_lines_delivered_total", "log_shipping_lines_dropped_total"};
  }

  core::Error Collect(std::vector<metrics::MetricFamily>& out) const override {
    using metrics::MetricType;
    using metrics::SingleSeries;
    out.push_back(SingleSeries("log_shipping_lines_queued",
                               "Log lines held for the broker: waiting, or published and not yet confirmed.",
                               MetricType::kGauge, static_cast<double>(counts_->queued.load())));
    out.push_back(SingleSeries("log_shipping_lines_delivered_total", "Log lines the broker confirmed.",
                               MetricType::kCounter, static_cast<double>(counts_->delivered.load())));
    metrics::MetricFamily dropped{"log_shipping_lines_dropped_total",
                                  "Log lines that never reached the broker, by reason (they reached the file and "
                                  "standard output).",
                                  MetricType::kCounter,
                                  {}};
    for (const auto& [reason, count] : {std::pair{"queue_full", &amqp::ShippingCounts::dropped_queue_full},
                                        std::pair{"too_large", &amqp::ShippingCounts::dropped_too_large}}) {
      metrics::Metric& metric = dropped.metrics.emplace_back();
      metric.labels = {{"reason", reason}};
      metric.value = static_cast<double>(((*counts_).*count).load());
    }
    out.push_back(std::move(dropped));
    return {};
  }

 private:
  std::shared_ptr<const amqp::ShippingCounts> counts_;
};

}  // namespace

std::shared_ptr<const metrics::Collector> NewLogShippingCollector(std::shared_ptr<const amqp::ShippingCounts> counts) {
  return std::make_shared<LogShippingCollector>(std::move(counts));
}

}  // namespace cmd
