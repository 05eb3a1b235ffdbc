#pragma once
// The service's identity, fixed when the program is built; the version is read
// at start from the connector table compiled into the program.

#include <string>
#include <string_view>

namespace config {

inline constexpr std::string_view kServiceName = "database-oracle";
inline constexpr std::string_view kServiceDisplayName = "Database-oracle";
inline constexpr std::string_view kServiceType = "plugin_sql";
inline constexpr std::string_view kConnectorKey = "database_oracle";

// The version read at start; empty before.
const std::string& Version();
// The version for consumers that need one: Version(), or "1.0.0" when empty.
std::string VersionOrDefault();
void SetVersion(std::string version);

}  // namespace config
