#pragma once
// Registry: the collectors whose families one exposition shows. Its constant
// labels are added to every series it gathers (service="database-oracle").
// Families come out sorted by name, series by their label values, as
// Prometheus clients order them.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "metrics/collector.hpp"
#include "metrics/family.hpp"

namespace metrics {

class Registry {
 public:
  explicit Registry(Labels constant_labels = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Fails when a family name of the collector is already registered.
  core::Error Register(std::shared_ptr<const Collector> collector);
  // Register; a failure is a programming error (core::Abort).
  void MustRegister(std::shared_ptr<const Collector> collector);

  // Every collector's families with the constant labels; fails when a
  // collector fails, naming each failure.
  core::Result<std::vector<MetricFamily>> Gather() const;

 private:
  const Labels constant_labels_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::set<std::string> names_;
};

}  // namespace metrics
