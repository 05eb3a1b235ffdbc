#pragma once
// The client of the platform's discovery service: registering, deregistering,
// the heartbeat, looking up one service or listing them, health checks and
// the service's general metrics. Every call goes out through the shared HTTP
// client, so it carries the caller's context and appears in the client log.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "remote/discovery_records.hpp"
#include "remote/http_client.hpp"
#include "remote/logger.hpp"

namespace remote::discovery {

// The client's fixed settings.
struct Config {
  std::string front_url;          // the module's user interface
  std::string back_url;           // where the platform reaches this service's API
  std::string name;               // the registry name
  std::string display_name;       // the name shown to users
  std::string type;               // the kind of module
  std::string discovery_address;  // the discovery service
  std::string version;
};

// Fixed errors that callers compare against.
const core::Error& ErrEmptyServiceName();      // "empty service name"
const core::Error& ErrHeartbeatFailed();       // "heartbeat failed"
const core::Error& ErrServiceNotRegistered();  // "service not registered"

class Client {
 public:
  // The logger must outlive the client.
  Client(std::shared_ptr<const HTTPClientService> http, Config config, const Logger* logger);

  // (registered, identifier): registered only when the answer is 200.
  std::pair<bool, std::uint64_t> Register(const core::Context& ctx, std::string_view address,
                                          const std::optional<RoleModel>& role_model) const;
  // False only when the request itself failed.
  bool Deregister(const core::Context& ctx, std::string_view address, std::uint64_t id) const;
  // ErrServiceNotRegistered for 400 and 404, ErrHeartbeatFailed for other statuses but 200.
  core::Error Heartbeat(const core::Context& ctx) const;
  core::Result<ResponseDiscovery> Discovery(const core::Context& ctx, std::string_view service_name) const;
  core::Result<ResponseDiscoveryList> DiscoveryList(const core::Context& ctx, const RequestList& criteria) const;
  bool HealthCheck(const core::Context& ctx, std::string_view service_name) const;
  bool HealthCheckMe(const core::Context& ctx) const;
  core::Result<std::string> GetGeneralMetrics(const core::Context& ctx) const;

  const Config& config() const { return config_; }

 private:
  // The HTTP exchange; fails when the address cannot be built or no answer came.
  core::Result<remote::Response> Send(const core::Context& ctx, std::string method, core::Result<std::string> url,
                                      std::string body = {}, bool json_content = false) const;

  std::shared_ptr<const HTTPClientService> http_;
  Config config_;
  const Logger* logger_;
};

struct ClientSettings {
  const Logger* logger = &DefaultLogger();  // must outlive the client
};
using ClientOption = std::function<void(ClientSettings&)>;
ClientOption ClientWithLogger(const Logger* logger);

// The HTTP client service is required (core::Abort without one); the logger is
// DefaultLogger unless an option replaces it.
std::shared_ptr<Client> NewClient(std::shared_ptr<const HTTPClientService> http,
                                  const std::vector<ClientOption>& options, Config config);

}  // namespace remote::discovery
