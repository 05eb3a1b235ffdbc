#pragma once
// Keeping this service entered in the platform's discovery service: register
// until the entry is confirmed, then beat every interval and register again
// when the registry has forgotten the service; deregister at stop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.hpp"
#include "core/result.hpp"
#include "remote/discovery_client.hpp"

namespace remote::discovery {

struct RegisterParams {
  std::string address;  // of the discovery service
  std::optional<RoleModel> role_model;
};

class RegistrationService {
 public:
  // The logger (the system logger in the service) must outlive the service.
  RegistrationService(std::shared_ptr<const Client> client, std::chrono::steady_clock::duration heartbeat_interval,
                      const Logger* logger);
  ~RegistrationService();
  RegistrationService(const RegistrationService&) = delete;
  RegistrationService& operator=(const RegistrationService&) = delete;

  // Blocks until the registration is confirmed (the registry lists the
  // service) or ctx ends; on success a heartbeat runs until ctx ends or
  // Deregister stops it.
  core::Result<std::uint64_t> Register(const core::Context& ctx, const RegisterParams& params);
  // Whether the deregistration reached the discovery service; stops the heartbeat.
  bool Deregister(const core::Context& ctx, std::string_view address, std::uint64_t id);

 private:
  core::Result<std::uint64_t> RegisterConfirmed(const core::Context& ctx, const RegisterParams& params) const;
  void Heartbeat(const core::Context& ctx, const RegisterParams& params) const;
  void Beat(const core::Context& ctx, const RegisterParams& params) const;
  void StopHeartbeat();

  const std::shared_ptr<const Client> client_;
  const std::chrono::steady_clock::duration heartbeat_interval_;
  const Logger* const logger_;
  std::mutex mu_;  // guards the heartbeat's handles: the registration task sets them, the stop reads them
  core::CancelFunc cancel_heartbeat_;
  std::jthread heartbeat_;
};

}  // namespace remote::discovery
