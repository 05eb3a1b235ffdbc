#include "cmd/connectors.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "config/identity.hpp"

namespace cmd {

core::Error initVersion(std::string_view connectors_json) {
  boost::system::error_code ec;
  boost::json::value table = boost::json::parse(connectors_json, ec);
  if (ec) return core::NewError(ec.message());
  const auto* rows = table.if_object();
  const boost::json::value* row = rows ? rows->if_contains(config::kConnectorKey) : nullptr;
  if (!row) {
    return core::Errorf("cannot find key for plugin {} in CONNECTORS.json file", config::kConnectorKey);
  }
  const auto* fields = row->if_object();
  const boost::json::value* version = fields ? fields->if_contains("version") : nullptr;
  if (!version || !version->is_string()) {
    return core::Errorf("json: cannot read the version of {} in CONNECTORS.json", config::kConnectorKey);
  }
  config::SetVersion(std::string(version->as_string()));
  return {};
}

std::vector<std::string> ConnectorServiceNames(std::string_view connectors_json) {
  boost::system::error_code ec;
  boost::json::value table = boost::json::parse(connectors_json, ec);
  const auto* rows = ec ? nullptr : table.if_object();
  std::vector<std::string> names;
  if (!rows) return names;
  for (const auto& row : *rows) {
    std::string name(row.key());
    std::replace(name.begin(), name.end(), '_', '-');
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace cmd
