#pragma once
// A discovery client as this service makes it, on a plain network transport,
// for tests against the stand-in discovery service.

#include <memory>
#include <string>
#include <string_view>

#include "remote/discovery_client.hpp"

namespace remote::testing {

inline std::shared_ptr<const discovery::Client> TestDiscoveryClient(std::string_view discovery_address,
                                                                    const Logger* logger) {
  return discovery::NewClient(std::make_shared<const HTTPClientService>(Client(NetworkTransport())),
                              {discovery::ClientWithLogger(logger)},
                              {.back_url = "http://127.0.0.1:6054",
                               .name = "database-oracle",
                               .display_name = "Database-oracle",
                               .type = "plugin_sql",
                               .discovery_address = std::string(discovery_address),
                               .version = "2.9.1"});
}

}  // namespace remote::testing
