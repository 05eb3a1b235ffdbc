#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace cmd {

// The connector table "CONNECTORS.json", compiled into the program.
extern const std::string_view kConnectorsJson;

// Reads this connector's row of the table and stores its version
// (config::SetVersion). Fails with the parser's error, or with "cannot find
// key for plugin database_oracle in CONNECTORS.json file".
core::Error initVersion(std::string_view connectors_json = kConnectorsJson);

// The discovery names of the connector family, one per row of the table in
// its order: the row's key with "-" for "_" ("database_oracle" gives
// "database-oracle"). None when the table cannot be read.
std::vector<std::string> ConnectorServiceNames(std::string_view connectors_json = kConnectorsJson);

}  // namespace cmd
