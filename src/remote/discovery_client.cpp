#include "remote/discovery_client.hpp"

#include <fmt/format.h>

#include "core/abort.hpp"
#include "json/codec.hpp"
#include "remote/service_url.hpp"

namespace remote::discovery {
namespace {

constexpr std::string_view kRegistrationPath = "/api/module/v1/discovery";
constexpr std::string_view kLookupPath = "/api/v1/discovery";

// JSON answers are read only for success statuses with content.
bool HasJsonBody(int status_code) { return status_code >= 200 && status_code < 300 && status_code != 204; }

// The answer's JSON body read into out when the status says there is one; a
// body that cannot be read fails like an exchange without answer.
template <typename T>
core::Error Decode(const remote::Response& response, T& out) {
  if (!HasJsonBody(response.status_code)) return {};
  return json::Read(response.body, out);
}

// The record a lookup answered: an exchange without answer or a body that
// cannot be read is "<what> Get failed", any status but 200 "<what> failed:
// unexpected response status: <status>".
template <typename T>
core::Result<T> LookupAnswer(const core::Result<remote::Response>& response, std::string_view what) {
  T record;
  core::Error failure = response ? Decode(*response, record) : response.error();
  if (failure) return core::Wrap(fmt::format("{} Get failed", what), failure);
  if (response->status_code != 200) {
    return core::Errorf("{} failed: unexpected response status: {}", what, response->status);
  }
  return record;
}

}  // namespace

const core::Error& ErrEmptyServiceName() {
  static const core::Error err = core::NewError("empty service name");
  return err;
}
const core::Error& ErrHeartbeatFailed() {
  static const core::Error err = core::NewError("heartbeat failed");
  return err;
}
const core::Error& ErrServiceNotRegistered() {
  static const core::Error err = core::NewError("service not registered");
  return err;
}

Client::Client(std::shared_ptr<const HTTPClientService> http, Config config, const Logger* logger)
    : http_(std::move(http)), config_(std::move(config)), logger_(logger) {}

core::Result<remote::Response> Client::Send(const core::Context& ctx, std::string method, core::Result<std::string> url,
                                            std::string body, bool json_content) const {
  if (!url) return url.error();
  remote::Request request{.method = std::move(method), .url = std::move(*url), .body = std::move(body), .ctx = ctx};
  if (json_content) request.headers.Set("Content-Type", "application/json");
  return http_->GetClient().Do(std::move(request));
}

std::pair<bool, std::uint64_t> Client::Register(const core::Context& ctx, std::string_view address,
                                                const std::optional<RoleModel>& role_model) const {
  core::Result<std::string> url = WithPath(address, kRegistrationPath);
  if (url) logger_->DebugfWithCtx(ctx, "tools: Trying to register in service discovery with url: {}", *url);
  const Request registration{.front_url = config_.front_url,
                             .back_url = config_.back_url,
                             .version = config_.version,
                             .name = config_.name,
                             .display_name = config_.display_name,
                             .type = config_.type,
                             .role_model = role_model};
  core::Result<remote::Response> response = [&]() -> core::Result<remote::Response> {
    std::string body;
    if (core::Error err = json::Write(body, registration)) return err;
    return Send(ctx, "POST", std::move(url), std::move(body), true);
  }();
  Response answer;
  const core::Error failure = response ? Decode(*response, answer) : response.error();
  if (failure) {
    logger_->ErrorfWithCtx(ctx, "tools discovery_client client Register Post failed: {}", failure.Text());
    return {false, 0};
  }
  return {response->status_code == 200, answer.uuid};
}

bool Client::Deregister(const core::Context& ctx, std::string_view address, std::uint64_t id) const {
  core::Result<remote::Response> response =
      Send(ctx, "DELETE", WithPath(address, std::string(kRegistrationPath) + "/" + std::to_string(id)), {}, true);
  if (!response) {
    logger_->ErrorfWithCtx(ctx, "tools discovery_client client Deregister Delete failed: {}", response.error().Text());
    return false;
  }
  if (response->status_code != 200) {
    logger_->WarningfWithCtx(
        ctx,
        "tools discovery_client client Deregister failed: discovery-client Goodbye - unexpected response status: {}",
        response->status);
  }
  return true;
}

core::Error Client::Heartbeat(const core::Context& ctx) const {
  // The name is appended as it is, not cleaned.
  core::Result<remote::Response> response =
      Send(ctx, "PUT", WithPath(config_.discovery_address, std::string(kRegistrationPath) + "/" + config_.name));
  if (!response) return core::Wrap("tools discovery_client client heartbeat Put failed", response.error());
  switch (response->status_code) {
    case 200: return {};
    case 400:
    case 404: return ErrServiceNotRegistered();
    default: return ErrHeartbeatFailed();
  }
}

core::Result<ResponseDiscovery> Client::Discovery(const core::Context& ctx, std::string_view service_name) const {
  if (service_name.empty()) return ErrEmptyServiceName();
  return LookupAnswer<ResponseDiscovery>(
      Send(ctx, "GET", WithPath(config_.discovery_address, JoinPath(kLookupPath, service_name))),
      "tools discovery_client Discovery");
}

core::Result<ResponseDiscoveryList> Client::DiscoveryList(const core::Context& ctx, const RequestList& criteria) const {
  QueryParams params;
  if (criteria.limit != 0) params.emplace_back("limit", std::to_string(criteria.limit));
  if (criteria.offset != 0) params.emplace_back("offset", std::to_string(criteria.offset));
  if (!criteria.order_by.empty()) params.emplace_back("order_by", criteria.order_by);
  if (!criteria.order_direction.empty()) params.emplace_back("order_direction", criteria.order_direction);
  for (const std::string& type : criteria.type) params.emplace_back("type", type);
  if (criteria.has_front_url) params.emplace_back("has_front_url", *criteria.has_front_url ? "true" : "false");
  return LookupAnswer<ResponseDiscoveryList>(
      Send(ctx, "GET", WithPathAndQuery(config_.discovery_address, kLookupPath, params)),
      "tools discovery_client client DiscoveryList");
}

bool Client::HealthCheck(const core::Context& ctx, std::string_view service_name) const {
  core::Result<remote::Response> response =
      Send(ctx, "GET", WithPath(config_.discovery_address, JoinPath(kLookupPath, service_name)));
  if (!response) {
    logger_->WarningfWithCtx(ctx, "tools discovery_client client HealthCheck({}) failed during request discovery: {}",
                             service_name, response.error().Text());
    return false;
  }
  return response->status_code == 200;
}

bool Client::HealthCheckMe(const core::Context& ctx) const { return HealthCheck(ctx, config_.name); }

core::Result<std::string> Client::GetGeneralMetrics(const core::Context& ctx) const {
  core::Result<remote::Response> response = Send(ctx, "GET", WithPath(config_.discovery_address, "/metrics"));
  if (!response) return core::Wrap("tools discovery_client GetMetrics Get failed", response.error());
  if (response->status_code != 200) {
    return core::Errorf("tools discovery_client GetMetrics failed: unexpected response status: {}", response->status);
  }
  return std::move(response->body);
}

ClientOption ClientWithLogger(const Logger* logger) {
  return [logger](ClientSettings& settings) { settings.logger = logger; };
}

std::shared_ptr<Client> NewClient(std::shared_ptr<const HTTPClientService> http,
                                  const std::vector<ClientOption>& options, Config config) {
  if (!http) throw core::Abort("discovery client: the HTTP client service is required");
  ClientSettings settings;
  for (const ClientOption& option : options) option(settings);
  return std::make_shared<Client>(std::move(http), std::move(config), settings.logger);
}

}  // namespace remote::discovery
