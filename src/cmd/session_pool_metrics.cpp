#include "cmd/session_pool_metrics.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "db/driver_checks.hpp"

namespace cmd {
namespace {

class SessionPoolCollector final : public metrics::Collector {
 public:
  explicit SessionPoolCollector(std::shared_ptr<const db::SessionPool> pool) : pool_(std::move(pool)) {}

  std::vector<std::string> Names() const override {
    return {"database_connection_strings",  "database_sessions_open",
            "database_sessions_in_use",     "database_sessions_idle",
            "database_session_waits_total", "database_session_wait_seconds_total",
            "database_sessions_closed_total", "database_hosts",
            "database_hosts_failing_fast", "database_logins_failed_fast_total",
            "database_requests_refused_total", "database_statements_abandoned",
            "database_statements_abandoned_total", "database_drivers_read_row_by_row"};
  }

  core::Error Collect(std::vector<metrics::MetricFamily>& out) const override {
    using metrics::MetricType;
    using metrics::SingleSeries;
    const db::PoolStats stats = pool_->Stats();
    out.push_back(SingleSeries("database_connection_strings",
                               "Connection strings the session pool keeps sessions for.", MetricType::kGauge,
                               static_cast<double>(stats.connection_strings)));
    out.push_back(SingleSeries("database_sessions_open", "Database sessions logged in, in use or idle.",
                               MetricType::kGauge, static_cast<double>(stats.open)));
    out.push_back(SingleSeries("database_sessions_in_use", "Database sessions a statement holds.", MetricType::kGauge,
                               static_cast<double>(stats.in_use)));
    out.push_back(SingleSeries("database_sessions_idle", "Database sessions waiting for the next statement.",
                               MetricType::kGauge, static_cast<double>(stats.idle)));
    out.push_back(SingleSeries("database_session_waits_total", "Statements that waited for a database session.",
                               MetricType::kCounter, static_cast<double>(stats.waits)));
    out.push_back(SingleSeries("database_session_wait_seconds_total",
                               "Time statements waited for a database session.", MetricType::kCounter,
                               std::chrono::duration<double>(stats.wait_time).count()));
    metrics::MetricFamily closed{"database_sessions_closed_total", "Database sessions closed, by reason.",
                                 MetricType::kCounter, {}};
    for (std::size_t i = 0; i < db::kCloseReasons; ++i) {
      metrics::Metric& metric = closed.metrics.emplace_back();
      metric.labels = {{"reason", std::string(db::CloseReasonName(static_cast<db::CloseReason>(i)))}};
      metric.value = static_cast<double>(stats.closed[i]);
    }
    out.push_back(std::move(closed));

    const db::DestinationStats& hosts = stats.hosts;
    out.push_back(SingleSeries("database_hosts", "Database hosts (host and port) the service keeps a share for.",
                               MetricType::kGauge, static_cast<double>(hosts.known)));
    out.push_back(SingleSeries("database_hosts_failing_fast",
                               "Database hosts whose logins fail fast after a login timed out or was refused.",
                               MetricType::kGauge, static_cast<double>(hosts.breakers_open)));
    out.push_back(SingleSeries("database_logins_failed_fast_total",
                               "Logins failed at once because their host's logins fail fast.", MetricType::kCounter,
                               static_cast<double>(hosts.logins_failed_fast)));
    metrics::MetricFamily refused{"database_requests_refused_total",
                                  "Requests answered 503 at once for want of room at their database host, by what "
                                  "was full.",
                                  MetricType::kCounter,
                                  {}};
    for (std::size_t i = 0; i < db::kRefusals; ++i) {
      metrics::Metric& metric = refused.metrics.emplace_back();
      metric.labels = {{"reason", std::string(db::RefusalName(static_cast<db::Refusal>(i)))}};
      metric.value = static_cast<double>(hosts.refused[i]);
    }
    out.push_back(std::move(refused));
    out.push_back(SingleSeries("database_statements_abandoned",
                               "Driver calls of statements whose request ended, left to end on their own.",
                               MetricType::kGauge, static_cast<double>(hosts.abandoned_statements)));
    out.push_back(SingleSeries("database_statements_abandoned_total",
                               "Statements left in a driver call to end on their own after their request ended.",
                               MetricType::kCounter, static_cast<double>(hosts.statements_abandoned_total)));
    out.push_back(SingleSeries("database_drivers_read_row_by_row",
                               "ODBC drivers whose rows are read one at a time because they failed a check of "
                               "their block reads.",
                               MetricType::kGauge, static_cast<double>(db::DriversReadRowByRow().size())));
    return {};
  }

 private:
  std::shared_ptr<const db::SessionPool> pool_;
};

}  // namespace

std::shared_ptr<const metrics::Collector> NewSessionPoolCollector(std::shared_ptr<const db::SessionPool> pool) {
  return std::make_shared<SessionPoolCollector>(std::move(pool));
}

}  // namespace cmd
