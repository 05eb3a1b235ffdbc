#pragma once
// Keeping this service entered in the platform's discovery service: register
// until the entry is confirmed, then beat every interval and register again
// when the registry has forgotten the service; deregister at stop.

#include <atomic>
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

// How the registration fares, for the metrics exposition.
struct RegistrationStats {
  // The registry confirmed the entry, and no heartbeat has found it forgotten
  // since, nor has it been withdrawn.
  bool registered = false;
  // Registration posts that failed (no answer, or a status other than 200).
  std::uint64_t register_failures = 0;
  // Registrations the registry then did not list: usually a back_url it cannot reach.
  std::uint64_t health_check_failures = 0;
  // Heartbeats that failed, those that found the entry forgotten included.
  std::uint64_t heartbeat_failures = 0;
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

  RegistrationStats Stats() const;

 private:
  core::Result<std::uint64_t> RegisterConfirmed(const core::Context& ctx, const RegisterParams& params);
  void Heartbeat(const core::Context& ctx, const RegisterParams& params);
  void Beat(const core::Context& ctx, const RegisterParams& params);
  void StopHeartbeat();

  const std::shared_ptr<const Client> client_;
  const std::chrono::steady_clock::duration heartbeat_interval_;
  const Logger* const logger_;
  std::mutex mu_;  // guards the heartbeat's handles: the registration task sets them, the stop reads them
  core::CancelFunc cancel_heartbeat_;
  std::jthread heartbeat_;
  std::atomic<bool> registered_{false};
  std::atomic<std::uint64_t> register_failures_{0};
  std::atomic<std::uint64_t> health_check_failures_{0};
  std::atomic<std::uint64_t> heartbeat_failures_{0};
};

}  // namespace remote::discovery
