#pragma once
// Collector: whatever contributes metric families to a registry: the metric
// vectors of the request middlewares, and the collectors that read the
// process's figures when the registry is gathered.

#include <string>
#include <vector>

#include "core/error.hpp"
#include "metrics/family.hpp"

namespace metrics {

class Collector {
 public:
  virtual ~Collector() = default;
  // The names of the families Collect produces; a registry holds each name once.
  virtual std::vector<std::string> Names() const = 0;
  // Appends the current families; fails when a figure cannot be read.
  virtual core::Error Collect(std::vector<MetricFamily>& out) const = 0;
};

}  // namespace metrics
