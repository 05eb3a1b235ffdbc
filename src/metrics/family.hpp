#pragma once
// What a registry gathers: metric families with their series as plain values,
// a consistent snapshot per series, ready to be written out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace metrics {

enum class MetricType { kCounter, kGauge, kSummary, kHistogram };

struct Label {
  std::string name;
  std::string value;
  friend bool operator==(const Label&, const Label&) = default;
};
using Labels = std::vector<Label>;

// A reference from a series to one observation: here, the trace of a request.
struct Exemplar {
  Labels labels;
  double value = 0;
  std::chrono::system_clock::time_point timestamp;
};

struct Bucket {
  double upper_bound = 0;  // the last bucket's is +Inf
  std::uint64_t cumulative_count = 0;
  std::optional<Exemplar> exemplar;  // the latest observation that fell into this bucket
};

// One series. Which members count depends on the family's type.
struct Metric {
  Labels labels;  // sorted by name once gathered
  double value = 0;                  // counter, gauge
  std::optional<Exemplar> exemplar;  // counter
  std::uint64_t count = 0;           // summary, histogram
  double sum = 0;                    // summary, histogram
  std::vector<Bucket> buckets;       // histogram, ending with +Inf
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<Metric> metrics;
};

// A family of one series without labels of its own: a figure a collector reads.
inline MetricFamily SingleSeries(std::string name, std::string help, MetricType type, double value) {
  MetricFamily family{std::move(name), std::move(help), type, {}};
  family.metrics.emplace_back().value = value;
  return family;
}

}  // namespace metrics
