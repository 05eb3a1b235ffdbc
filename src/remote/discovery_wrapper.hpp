#pragma once
// Reaching another platform service by its registry name: the wrapper finds
// the service's base address through the discovery service, keeps it, and
// looks it up again when a call to the service asks for it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "remote/discovery_client.hpp"

namespace remote::discovery {

struct DiscoveryParams {
  // Limit of one lookup of its own; zero: only the caller's context limits it.
  std::chrono::nanoseconds timeout{0};
  const Logger* logger = &DefaultLogger();  // must outlive the wrapper
};
using DiscoveryOption = std::function<void(DiscoveryParams&)>;
DiscoveryOption DiscoveryWithLogger(const Logger* logger);
DiscoveryOption DiscoveryWithTimeout(std::chrono::nanoseconds timeout);

// The work run against the service: (retry, error). Retry asks for another
// attempt; with an error, after a new lookup of the address.
using CallbackFunc = std::function<std::pair<bool, core::Error>(const core::Context& ctx, const std::string& base_url)>;

class DiscoveryWrapper {
 public:
  DiscoveryWrapper(std::shared_ptr<const Client> client, std::string service_name,
                   const std::vector<DiscoveryOption>& options = {});

  // Runs the callback with the service's base address, at most three times.
  core::Error Do(const core::Context& ctx, const CallbackFunc& callback);

 private:
  core::Result<std::string> getURL(const core::Context& ctx);
  core::Error restoreURL(const core::Context& ctx);
  core::Error LookUp(const core::Context& ctx);
  // The 502 answer for a service whose address cannot be found.
  core::Error Unreachable() const;

  const std::shared_ptr<const Client> discovery_client_;
  const std::string service_name_;
  DiscoveryParams params_;
  std::string cached_base_url_;
  std::atomic<bool> restore_in_progress_{false};
  std::shared_mutex url_mu_;  // guards cached_base_url_; held exclusively for a whole lookup
};

}  // namespace remote::discovery
