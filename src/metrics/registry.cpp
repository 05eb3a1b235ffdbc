#include "metrics/registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/abort.hpp"

namespace metrics {

namespace {

bool ByName(const Label& a, const Label& b) { return a.name < b.name; }

// Fewer labels first, then label values in the order of the (sorted) names.
bool ByLabelValues(const Metric& a, const Metric& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  return false;
}

}  // namespace

Registry::Registry(Labels constant_labels) : constant_labels_(std::move(constant_labels)) {}

core::Error Registry::Register(std::shared_ptr<const Collector> collector) {
  const std::vector<std::string> names = collector->Names();
  std::lock_guard lock(mu_);
  for (const std::string& name : names) {
    if (names_.count(name)) return core::Errorf("duplicate metrics collector registration attempted: {}", name);
  }
  names_.insert(names.begin(), names.end());
  collectors_.push_back(std::move(collector));
  return {};
}

void Registry::MustRegister(std::shared_ptr<const Collector> collector) {
  if (core::Error err = Register(std::move(collector))) throw core::Abort(err.Text());
}

core::Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::vector<MetricFamily> families;
  std::vector<std::string> failures;
  for (const auto& collector : collectors) {
    if (core::Error err = collector->Collect(families)) failures.push_back(err.Text());
  }
  if (!failures.empty()) {
    return core::Errorf("{} error(s) occurred while gathering: {}", failures.size(), fmt::join(failures, "; "));
  }

  // A vector without series yet has nothing to show.
  std::erase_if(families, [](const MetricFamily& family) { return family.metrics.empty(); });
  for (MetricFamily& family : families) {
    for (Metric& metric : family.metrics) {
      metric.labels.insert(metric.labels.end(), constant_labels_.begin(), constant_labels_.end());
      std::sort(metric.labels.begin(), metric.labels.end(), ByName);
    }
    std::sort(family.metrics.begin(), family.metrics.end(), ByLabelValues);
  }
  std::sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return families;
}

}  // namespace metrics
