#pragma once
// ServiceConfig: the service's configuration record, read once at start-up and
// read-only afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_embedding.hpp"
#include "core/error.hpp"

namespace config {

inline constexpr std::string_view kDefaultConfigPath = "/etc/tessaronyx/platform/plugins/database-oracle/config.json";
inline constexpr std::string_view kEnvPrefix = "tessaronyx_plugin_oracle";
inline constexpr std::uint32_t kDefaultHttpPort = 6054;
inline constexpr std::string_view kDefaultLogPath = "/tmp/platform/database-oracle.log";
inline constexpr std::int64_t kDefaultSpoolSize = std::int64_t{1} << 30;
// The name Oracle's odbc_update_ini.sh registers for 19c; NUM=US keeps "." as the decimal
// separator whatever the server's territory.
inline constexpr std::string_view kDefaultOdbcConnection =
    "DRIVER={Oracle 19 ODBC driver};DBQ=//{host}:{port}/{database};UID={login};PWD={password};NUM=US";

// Fixes, for every session, the formats by which Oracle converts between text
// and dates or numbers (LIKE on a DATE or NUMBER column, a date text compared
// with a DATE), whatever the server's and the client's NLS defaults.
inline constexpr std::string_view kDefaultSessionStatement =
    "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS' NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF' "
    "NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF TZH:TZM' NLS_NUMERIC_CHARACTERS = '.,'";

struct LogConfig {
  std::uint32_t lvl = 4;
  std::string path{kDefaultLogPath};
  bool with_response = false;
};

struct HttpConfig {
  std::string host = "127.0.0.1";
  std::uint32_t port = kDefaultHttpPort;
  std::int64_t max_header_size = 0;  // MiB; 0 or less means 1 MiB
  // Seconds allowed for a request's head, from its first byte (from the
  // accept for a connection's first request); 0 or less means read_timeout's.
  std::int64_t read_header_timeout = 10;
  std::int64_t read_timeout = 0;  // seconds for a whole request; 0 or less means none
  // Seconds a kept-alive connection waits for its next request; 0 or less means read_timeout's.
  std::int64_t idle_timeout = 120;
  // Seconds a client may take no byte of an answer before it is cut off; 0 or less means none.
  std::int64_t write_timeout = 60;
  // Threads that run request handlers (0 or less: 1), and requests waiting
  // for one, past which a request is answered 503 at once (0 or less: no limit).
  std::int64_t handler_threads = 256;
  std::int64_t max_queued_requests = 1024;
};

struct RabbitMqConfig {
  std::string user = "guest";
  // Deployments set their own; echo never shows it.
  std::string password = "plumo";
  std::string host = "127.0.0.1";
  std::string port = "5672";
  std::string vhost;
  // The folder of the log lines on their way to the broker (empty: "spool"
  // beside the log file), and its bound in bytes, past which the oldest lines
  // go (0 or less: 1 GiB).
  std::string spool_path;
  std::int64_t spool_size = kDefaultSpoolSize;
};

// The steps of a stop that take as long as the deployment wants.
struct StopConfig {
  // Seconds a stopping service goes on answering new requests, its
  // registration withdrawn and readiness false, while callers learn of it.
  std::int64_t delay = 5;
  // Seconds the answers in progress then get to finish; what still runs
  // after it is cancelled.
  std::int64_t timeout = 20;
};

struct PathConfig {
  std::string tmp_storage_path;
};

struct ModuleConfig {
  // Fixed from the default port; a configured http.port does not change it.
  std::string back_url = "http://127.0.0.1:" + std::to_string(kDefaultHttpPort);
};

struct DiscoveryConfig {
  std::string url = "http://127.0.0.1:6011";
};

struct DatabaseConfig {
  // Sessions per connection string, in use or idle (0 or less: no limit), and
  // idle ones kept for reuse (0 or less: none, every request logs in).
  std::int64_t max_opened_connections = 10;
  std::int64_t max_idle_connections = 10;
  // Idle sessions over every connection string; the least recently used go first (0 or less: no limit).
  std::int64_t max_idle_connections_total = 100;
  // Seconds after which an idle session, and any session, is closed (0 or less: never).
  std::int64_t max_idle_time = 300;
  std::int64_t max_lifetime = 1800;
  // Seconds a login, and the wait for a session or a statement place, may take (0 or less: the
  // driver's default for the login, no limit for the wait).
  std::int64_t connect_timeout = 20;
  // Threads that log in (and check idle sessions) and threads that run statements, over every
  // database host (0 or less: 1).
  std::int64_t login_threads = 32;
  std::int64_t statement_threads = 128;
  // Each host's share: logins under way, statements running (a percentage of statement_threads),
  // and requests waiting there for a session, a login or a statement place (0 or less: no limit).
  std::int64_t max_logins_per_host = 10;
  std::int64_t host_statement_share = 50;
  std::int64_t max_waiting_per_host = 100;
  // ODBC connection string with {host}, {port}, {database}, {login} and {password} filled per request.
  std::string odbc_connection{kDefaultOdbcConnection};
  // Run by every new session right after login; empty runs none.
  std::string session_statement{kDefaultSessionStatement};
};

struct DebugConfig {
  bool skip_cert_verify = false;
};

struct ServiceConfig : ConfigEmbedding {
  // Registration ID; the registration task keeps the live one.
  std::uint64_t discovery_id = 0;
  LogConfig log;
  HttpConfig http;
  StopConfig stop;
  RabbitMqConfig rabbit_mq;
  PathConfig path;
  ModuleConfig module;
  DiscoveryConfig discovery;
  DatabaseConfig database;
  DebugConfig debug;

  std::vector<Setting> Settings();
};

// Fills the process-wide record from its defaults, the file at path (DefaultConfigPath when
// empty) and the environment. Called once at start-up, before anything reads Service().
core::Error Initialize(std::string_view path);

// The process-wide record.
const ServiceConfig& Service();

}  // namespace config
