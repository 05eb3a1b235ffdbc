#include "metrics/series.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/abort.hpp"

namespace metrics {

namespace {

// Makes the observation the exemplar, in the storage of the one before it so
// that a steady stream of exemplars allocates nothing. Under the series' lock.
void KeepExemplar(std::optional<Exemplar>& kept, const Labels& labels, double value) {
  if (labels.empty()) return;
  if (!kept) kept.emplace();
  kept->labels = labels;
  std::sort(kept->labels.begin(), kept->labels.end(), [](const Label& a, const Label& b) { return a.name < b.name; });
  kept->value = value;
  kept->timestamp = std::chrono::system_clock::now();
}

}  // namespace

void Counter::Add(double delta, const Labels& exemplar) {
  if (delta < 0) throw core::Abort(fmt::format("counter cannot decrease in value (added {})", delta));
  std::lock_guard lock(mu_);
  value_ += delta;
  KeepExemplar(exemplar_, exemplar, delta);
}

void Counter::Write(Metric& out) const {
  std::lock_guard lock(mu_);
  out.value = value_;
  out.exemplar = exemplar_;
}

Histogram::Histogram(const Config& config)
    : upper_bounds_(config.buckets), counts_(config.buckets.size() + 1), exemplars_(config.buckets.size() + 1) {
  if (std::adjacent_find(upper_bounds_.begin(), upper_bounds_.end(), std::greater_equal<>()) != upper_bounds_.end()) {
    throw core::Abort("histogram buckets must be in strictly increasing order");
  }
}

void Histogram::Observe(double value, const Labels& exemplar) {
  // A bucket counts the observations up to and including its bound.
  const std::size_t bucket = std::lower_bound(upper_bounds_.begin(), upper_bounds_.end(), value) - upper_bounds_.begin();
  std::lock_guard lock(mu_);
  ++counts_[bucket];
  ++count_;
  sum_ += value;
  KeepExemplar(exemplars_[bucket], exemplar, value);
}

void Histogram::Write(Metric& out) const {
  std::lock_guard lock(mu_);
  out.count = count_;
  out.sum = sum_;
  out.buckets.clear();
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    cumulative += counts_[i];
    const double bound = i < upper_bounds_.size() ? upper_bounds_[i] : std::numeric_limits<double>::infinity();
    out.buckets.push_back({bound, cumulative, exemplars_[i]});
  }
}

void Summary::Observe(double value) {
  std::lock_guard lock(mu_);
  ++count_;
  sum_ += value;
}

void Summary::Write(Metric& out) const {
  std::lock_guard lock(mu_);
  out.count = count_;
  out.sum = sum_;
}

}  // namespace metrics
