#include "config/service_config.hpp"

namespace config {
namespace {

ServiceConfig& Instance() {
  static ServiceConfig config;
  return config;
}

}  // namespace

std::vector<Setting> ServiceConfig::Settings() {
  return {
      {"DiscoveryID", &discovery_id},
      {"log.lvl", &log.lvl},
      {"log.path", &log.path},
      {"log.with_response", &log.with_response},
      {"http.host", &http.host},
      {"http.port", &http.port},
      {"http.max_header_size", &http.max_header_size},
      {"http.read_header_timeout", &http.read_header_timeout},
      {"http.read_timeout", &http.read_timeout},
      {"http.idle_timeout", &http.idle_timeout},
      {"http.write_timeout", &http.write_timeout},
      {"http.handler_threads", &http.handler_threads},
      {"http.max_queued_requests", &http.max_queued_requests},
      {"stop.delay", &stop.delay},
      {"stop.timeout", &stop.timeout},
      {"rabbit_mq.user", &rabbit_mq.user},
      {"rabbit_mq.password", &rabbit_mq.password, /*secret=*/true},
      {"rabbit_mq.host", &rabbit_mq.host},
      {"rabbit_mq.port", &rabbit_mq.port},
      {"rabbit_mq.vhost", &rabbit_mq.vhost},
      {"rabbit_mq.spool_path", &rabbit_mq.spool_path},
      {"rabbit_mq.spool_size", &rabbit_mq.spool_size},
      {"path.tmp_storage", &path.tmp_storage_path},
      {"module.back_url", &module.back_url},
      {"discovery.url", &discovery.url},
      {"database.max_opened_connections", &database.max_opened_connections},
      {"database.max_idle_connections", &database.max_idle_connections},
      {"database.max_idle_connections_total", &database.max_idle_connections_total},
      {"database.max_idle_time", &database.max_idle_time},
      {"database.max_lifetime", &database.max_lifetime},
      {"database.connect_timeout", &database.connect_timeout},
      {"database.login_threads", &database.login_threads},
      {"database.statement_threads", &database.statement_threads},
      {"database.max_logins_per_host", &database.max_logins_per_host},
      {"database.host_statement_share", &database.host_statement_share},
      {"database.max_waiting_per_host", &database.max_waiting_per_host},
      {"database.odbc_connection", &database.odbc_connection},
      {"database.session_statement", &database.session_statement},
      {"debug.skip_cert_verify", &debug.skip_cert_verify},
  };
}

core::Error Initialize(std::string_view path) {
  ServiceConfig& config = Instance();
  return config.Init(path.empty() ? kDefaultConfigPath : path, config, kEnvPrefix);
}

const ServiceConfig& Service() { return Instance(); }

}  // namespace config
