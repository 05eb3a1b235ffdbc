#pragma once
// Vec: a metric with variable labels, one series per combination of label
// values, created on first use. Looking a series up takes the vector's lock
// shared; adding one takes it exclusively. Series live as long as the vector.
//
//   auto requests = std::make_shared<metrics::CounterVec>("http_requests_total", "Tracks ...",
//                                                         std::vector<std::string>{"method", "code", "path"});
//   registry.MustRegister(requests);
//   requests->WithLabelValues({"get", "200", "/api/v1/info"}).Add(1);

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/abort.hpp"
#include "metrics/collector.hpp"
#include "metrics/series.hpp"

namespace metrics {

template <typename Series>
class Vec final : public Collector {
 public:
  Vec(std::string name, std::string help, std::vector<std::string> label_names, typename Series::Config config = {})
      : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)), config_(std::move(config)) {}

  // The series of these values, given in the order of the label names; a
  // different number of values is a programming error (core::Abort).
  Series& WithLabelValues(std::vector<std::string> values) {
    if (values.size() != label_names_.size()) {
      throw core::Abort(fmt::format("metric {}: {} label values for {} labels", name_, values.size(), label_names_.size()));
    }
    {
      std::shared_lock lock(mu_);
      if (auto it = series_.find(values); it != series_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    auto it = series_.find(values);
    if (it == series_.end()) it = series_.emplace(std::move(values), std::make_unique<Series>(config_)).first;
    return *it->second;
  }

  std::vector<std::string> Names() const override { return {name_}; }

  core::Error Collect(std::vector<MetricFamily>& out) const override {
    MetricFamily family{name_, help_, Series::kType, {}};
    std::shared_lock lock(mu_);
    family.metrics.reserve(series_.size());
    for (const auto& [values, series] : series_) {
      Metric& metric = family.metrics.emplace_back();
      for (std::size_t i = 0; i < values.size(); ++i) metric.labels.push_back({label_names_[i], values[i]});
      series->Write(metric);
    }
    out.push_back(std::move(family));
    return {};
  }

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  const typename Series::Config config_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Series>> series_;
};

using CounterVec = Vec<Counter>;
using HistogramVec = Vec<Histogram>;
using SummaryVec = Vec<Summary>;

}  // namespace metrics
