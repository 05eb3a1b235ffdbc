#include "cmd/registration_metrics.hpp"

#include <string>
#include <utility>
#include <vector>

namespace cmd {
namespace {

class RegistrationCollector final : public metrics::Collector {
 public:
  explicit RegistrationCollector(std::shared_ptr<const remote::discovery::RegistrationService> registration)
      : registration_(std::move(registration)) {}

  std::vector<std::string> Names() const override {
    return {"discovery_registered", "discovery_registration_failures_total", "discovery_heartbeat_failures_total"};
  }

  core::Error Collect(std::vector<metrics::MetricFamily>& out) const override {
    using metrics::MetricType;
    const remote::discovery::RegistrationStats stats = registration_->Stats();
    out.push_back(metrics::SingleSeries(
        "discovery_registered",
        "1 while the discovery service lists this replica: from a confirmed registration until a heartbeat finds "
        "the entry forgotten or the registration is withdrawn.",
        MetricType::kGauge, stats.registered ? 1 : 0));
    // "register": the post failed; "health_check": registered, but the
    // registry did not list the replica (a back_url it cannot reach).
    metrics::MetricFamily failures{"discovery_registration_failures_total",
                                   "Registration attempts that failed, by the step that failed.",
                                   MetricType::kCounter,
                                   {}};
    for (const auto& [step, count] : {std::pair{"register", stats.register_failures},
                                      std::pair{"health_check", stats.health_check_failures}}) {
      metrics::Metric& metric = failures.metrics.emplace_back();
      metric.labels = {{"step", step}};
      metric.value = static_cast<double>(count);
    }
    out.push_back(std::move(failures));
    out.push_back(metrics::SingleSeries("discovery_heartbeat_failures_total",
                                        "Heartbeats to the discovery service that failed.", MetricType::kCounter,
                                        static_cast<double>(stats.heartbeat_failures)));
    return {};
  }

 private:
  std::shared_ptr<const remote::discovery::RegistrationService> registration_;
};

}  // namespace

std::shared_ptr<const metrics::Collector> NewRegistrationCollector(
    std::shared_ptr<const remote::discovery::RegistrationService> registration) {
  return std::make_shared<RegistrationCollector>(std::move(registration));
}

}  // namespace cmd
