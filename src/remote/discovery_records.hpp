#pragma once
// The records the discovery service reads and answers, in their JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/fields.hpp"

namespace remote::discovery {

// One label in one language.
struct LabelLanguage {
  std::string region;
  std::string value;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"region", &LabelLanguage::region}, json::Field{"value", &LabelLanguage::value}};
  }
};

struct RoleModelRight {
  std::vector<LabelLanguage> name;
  std::int64_t code = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"name", &RoleModelRight::name}, json::Field{"code", &RoleModelRight::code}};
  }
};

struct RoleModelGroup {
  std::vector<LabelLanguage> name;
  std::vector<RoleModelRight> rights;
  std::int64_t full_access_right_code = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"name", &RoleModelGroup::name}, json::Field{"rights", &RoleModelGroup::rights},
                      json::Field{"full_access_right_code", &RoleModelGroup::full_access_right_code}};
  }
};

struct RoleModel {
  std::vector<LabelLanguage> name;
  std::vector<RoleModelGroup> groups;
  std::vector<std::int64_t> default_administrator_codes;
  std::vector<std::int64_t> default_analytic_codes;
  std::vector<std::int64_t> default_user_codes;
  bool module_access = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"name", &RoleModel::name},
                      json::Field{"groups", &RoleModel::groups},
                      json::Field{"default_administrator_codes", &RoleModel::default_administrator_codes},
                      json::Field{"default_analytic_codes", &RoleModel::default_analytic_codes},
                      json::Field{"default_user_codes", &RoleModel::default_user_codes},
                      json::Field{"module_access", &RoleModel::module_access}};
  }
};

// The registration body; "role_model" is left out when there is none.
struct Request {
  std::string front_url;
  std::string back_url;
  std::string version;
  std::string name;
  std::string display_name;
  std::string type;
  std::optional<RoleModel> role_model;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"front_url", &Request::front_url},
                      json::Field{"back_url", &Request::back_url},
                      json::Field{"version", &Request::version},
                      json::Field{"name", &Request::name},
                      json::Field{"display_name", &Request::display_name},
                      json::Field{"type", &Request::type},
                      json::Field{"role_model", &Request::role_model, json::Absent::kOmit}};
  }
};

// The registration answer.
struct Response {
  std::uint64_t uuid = 0;
  static constexpr auto JsonFields() { return std::tuple{json::Field{"uuid", &Response::uuid}}; }
};

// One registry entry. The dates are kept as the RFC 3339 text received.
struct ResponseDiscovery {
  std::uint64_t id = 0;
  std::string front_url;
  std::string back_url;
  std::string version;
  std::string name;
  std::string display_name;
  std::string type;
  bool status = false;
  RoleModel role_model;
  std::string create_date;
  std::string update_date;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"id", &ResponseDiscovery::id},
                      json::Field{"front_url", &ResponseDiscovery::front_url},
                      json::Field{"back_url", &ResponseDiscovery::back_url},
                      json::Field{"version", &ResponseDiscovery::version},
                      json::Field{"name", &ResponseDiscovery::name},
                      json::Field{"display_name", &ResponseDiscovery::display_name},
                      json::Field{"type", &ResponseDiscovery::type},
                      json::Field{"status", &ResponseDiscovery::status},
                      json::Field{"role_model", &ResponseDiscovery::role_model},
                      json::Field{"create_date", &ResponseDiscovery::create_date},
                      json::Field{"update_date", &ResponseDiscovery::update_date}};
  }
};

struct ResponseDiscoveryList {
  std::vector<ResponseDiscovery> rows;
  std::int64_t total = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"rows", &ResponseDiscoveryList::rows},
                      json::Field{"total", &ResponseDiscoveryList::total}};
  }
};

// Listing criteria, sent as query parameters.
struct RequestList {
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::string order_by;
  std::string order_direction;
  std::vector<std::string> type;
  std::optional<bool> has_front_url;
};

}  // namespace remote::discovery
