#include "discovery_stand_in.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace http::testing {
namespace {

constexpr std::string_view kModulePath = "/api/module/v1/discovery";
constexpr std::string_view kLookupPath = "/api/v1/discovery";

}  // namespace

DiscoveryStandIn::DiscoveryStandIn() : server_([this](RequestContext& c) { Serve(c); }) {}

std::string DiscoveryStandIn::Address() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }

void DiscoveryStandIn::AddService(const std::string& name, const std::string& back_url) {
  AddService(name, std::vector<std::string>{back_url});
}

void DiscoveryStandIn::AddService(const std::string& name, std::vector<std::string> back_urls) {
  std::lock_guard lock(mu_);
  services_[name] = {next_id_++, name, back_urls.front(), {back_urls.begin() + 1, back_urls.end()}};
}

void DiscoveryStandIn::Answer(const std::string& method, const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  answers_[{method, path}] = {status, std::move(body)};
}

void DiscoveryStandIn::ClearAnswers() {
  std::lock_guard lock(mu_);
  answers_.clear();
}

std::vector<Request> DiscoveryStandIn::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> DiscoveryStandIn::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

void DiscoveryStandIn::Serve(RequestContext& c) {
  auto [status, body] = Respond(c.request());
  c.Writer().Header().Set("Content-Type", "application/json");
  c.Writer().WriteHeader(status);
  if (!body.empty()) (void)c.Writer().Write(body);
}

std::string DiscoveryStandIn::Entry(const Service& service) const {
  boost::json::object entry{{"id", service.id},
                            {"front_url", ""},
                            {"back_url", service.back_url},
                            {"version", "1.0.0"},
                            {"name", service.name},
                            {"display_name", service.name},
                            {"type", "plugin_sql"},
                            {"status", true},
                            {"role_model", nullptr},
                            {"create_date", "2026-01-02T03:04:05Z"},
                            {"update_date", "2026-01-02T03:04:05Z"}};
  return boost::json::serialize(entry);
}

std::pair<int, std::string> DiscoveryStandIn::Respond(const Request& request) {
  std::lock_guard lock(mu_);
  seen_.push_back(request);
  if (auto it = answers_.find({request.method, request.path}); it != answers_.end()) return it->second;
  const std::string_view path = request.path;
  if (request.method == "POST" && path == kModulePath) {
    registrations_.push_back(request.body);
    boost::system::error_code ec;
    boost::json::value body = boost::json::parse(request.body, ec);
    const boost::json::object* fields = ec ? nullptr : body.if_object();
    const boost::json::value* name = fields ? fields->if_contains("name") : nullptr;
    const boost::json::value* back_url = fields ? fields->if_contains("back_url") : nullptr;
    if (!name || !name->is_string() || !back_url || !back_url->is_string()) {
      return {400, R"({"error":"bad registration"})"};
    }
    const std::uint64_t id = next_id_++;
    const std::string service_name(name->as_string());
    services_[service_name] = {id, service_name, std::string(back_url->as_string()), {}};
    return {200, fmt::format(R"({{"uuid":{}}})", id)};
  }
  const std::string prefix = std::string(kModulePath) + "/";
  if (request.method == "PUT" && path.starts_with(prefix)) {
    return {services_.contains(std::string(path.substr(prefix.size()))) ? 200 : 404, {}};
  }
  if (request.method == "DELETE" && path.starts_with(prefix)) {
    const std::string id = std::string(path.substr(prefix.size()));
    for (auto it = services_.begin(); it != services_.end(); ++it) {
      if (std::to_string(it->second.id) == id) {
        services_.erase(it);
        return {200, {}};
      }
    }
    return {404, {}};
  }
  if (request.method == "GET" && path.starts_with(std::string(kLookupPath) + "/")) {
    auto it = services_.find(std::string(path.substr(kLookupPath.size() + 1)));
    if (it == services_.end()) return {404, R"({"error":"not found"})"};
    const std::string entry = Entry(it->second);
    if (!it->second.later_back_urls.empty()) {
      it->second.back_url = std::move(it->second.later_back_urls.front());
      it->second.later_back_urls.pop_front();
    }
    return {200, entry};
  }
  if (request.method == "GET" && path == kLookupPath) {
    std::string rows;
    for (const auto& [name, service] : services_) rows += (rows.empty() ? "" : ",") + Entry(service);
    return {200, fmt::format(R"({{"rows":[{}],"total":{}}})", rows, services_.size())};
  }
  if (request.method == "GET" && path == "/metrics") return {200, "discovery_up 1\n"};
  return {404, {}};
}

}  // namespace http::testing
