#pragma once
// The series a metric vector holds, one per combination of label values.
// Every update and every snapshot of a series takes its own lock, so a
// snapshot is consistent (count, sum and buckets agree).

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "metrics/family.hpp"

namespace metrics {

class Counter {
 public:
  struct Config {};
  static constexpr MetricType kType = MetricType::kCounter;

  explicit Counter(const Config&) {}
  // Adds delta, which must not be negative (core::Abort); with exemplar
  // labels, the observation becomes the series' exemplar.
  void Add(double delta, const Labels& exemplar = {});
  void Write(Metric& out) const;

 private:
  mutable std::mutex mu_;
  double value_ = 0;
  std::optional<Exemplar> exemplar_;
};

class Histogram {
 public:
  struct Config {
    std::vector<double> buckets;  // upper bounds, strictly increasing; +Inf is implied
  };
  static constexpr MetricType kType = MetricType::kHistogram;

  // Bounds that do not increase are a programming error (core::Abort).
  explicit Histogram(const Config& config);
  // With exemplar labels, the observation becomes the exemplar of its bucket.
  void Observe(double value, const Labels& exemplar = {});
  void Write(Metric& out) const;

 private:
  const std::vector<double> upper_bounds_;
  mutable std::mutex mu_;
  std::vector<std::uint64_t> counts_;              // per bucket, +Inf last; not cumulative
  std::vector<std::optional<Exemplar>> exemplars_;  // per bucket
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

// A summary without quantiles: the count and the sum of the observations.
class Summary {
 public:
  struct Config {};
  static constexpr MetricType kType = MetricType::kSummary;

  explicit Summary(const Config&) {}
  void Observe(double value);
  void Write(Metric& out) const;

 private:
  mutable std::mutex mu_;
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

}  // namespace metrics
