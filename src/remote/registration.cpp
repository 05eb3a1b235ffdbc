#include "remote/registration.hpp"

#include "remote/backoff.hpp"

namespace remote::discovery {
namespace {

constexpr std::chrono::seconds kRegisterBackoffMax{15};

}  // namespace

RegistrationService::RegistrationService(std::shared_ptr<const Client> client,
                                         std::chrono::steady_clock::duration heartbeat_interval, const Logger* logger)
    : client_(std::move(client)), heartbeat_interval_(heartbeat_interval), logger_(logger) {}

RegistrationService::~RegistrationService() { StopHeartbeat(); }

// One back-off serves both kinds of failure, so the waits grow across them.
// A registration whose entry the registry does not list is made again, not
// merely checked again.
core::Result<std::uint64_t> RegistrationService::RegisterConfirmed(const core::Context& ctx,
                                                                   const RegisterParams& params) {
  std::unique_ptr<Backoff> backoff = NewBackoff(kRegisterBackoffMax, {BackoffWithLogger(logger_)});
  for (;;) {
    const auto [registered, id] = client_->Register(ctx, params.address, params.role_model);
    if (!registered) {
      ++register_failures_;
    } else if (client_->HealthCheckMe(ctx)) {
      registered_ = true;
      return id;
    } else {
      ++health_check_failures_;
    }
    if (core::Error err = backoff->BackoffRetry(ctx)) {
      core::Error failure =
          core::Wrap(registered ? "discovery_service service register HealthCheck failed: please, check back_url"
                                : "discovery_service service register BackoffRetry failed",
                     err);
      logger_->ErrorfWithCtx(ctx, "{}", failure.Text());
      return failure;
    }
  }
}

core::Result<std::uint64_t> RegistrationService::Register(const core::Context& ctx, const RegisterParams& params) {
  core::Result<std::uint64_t> id = RegisterConfirmed(ctx, params);
  if (!id) return id;
  StopHeartbeat();
  auto [heartbeat_ctx, cancel] = core::WithCancel(ctx);
  std::lock_guard lock(mu_);
  cancel_heartbeat_ = std::move(cancel);
  heartbeat_ = std::jthread([this, heartbeat_ctx = heartbeat_ctx, params] { Heartbeat(heartbeat_ctx, params); });
  return id;
}

// The first beat comes one interval after the registration. Beats that fall
// due while one runs are not queued: at most one comes late.
void RegistrationService::Heartbeat(const core::Context& ctx, const RegisterParams& params) {
  auto next = std::chrono::steady_clock::now() + heartbeat_interval_;
  while (!ctx.WaitUntil(next)) {
    Beat(ctx, params);
    const auto now = std::chrono::steady_clock::now();
    next += heartbeat_interval_;
    if (next <= now) next += (now - next) / heartbeat_interval_ * heartbeat_interval_;
  }
}

// The identifier of a registration made again is not kept: the first one is
// the one deregistered.
void RegistrationService::Beat(const core::Context& ctx, const RegisterParams& params) {
  core::Error err = client_->Heartbeat(ctx);
  if (!err) return;
  ++heartbeat_failures_;
  if (core::Is(err, ErrServiceNotRegistered())) {
    registered_ = false;
    if (core::Result<std::uint64_t> id = RegisterConfirmed(ctx, params); !id) {
      logger_->WarningfWithCtx(ctx, "discovery_client client Register register failed: {}", id.error().Text());
    }
    return;
  }
  logger_->WarningfWithCtx(ctx, "discovery_client client Register heartbeat failed: {}", err.Text());
}

bool RegistrationService::Deregister(const core::Context& ctx, std::string_view address, std::uint64_t id) {
  const bool reached = client_->Deregister(ctx, address, id);
  if (!reached) logger_->ErrorfWithCtx(ctx, "discovery_service service Deregister Deregister failed");
  StopHeartbeat();
  registered_ = false;
  return reached;
}

RegistrationStats RegistrationService::Stats() const {
  return {.registered = registered_,
          .register_failures = register_failures_,
          .health_check_failures = health_check_failures_,
          .heartbeat_failures = heartbeat_failures_};
}

void RegistrationService::StopHeartbeat() {
  core::CancelFunc cancel;
  std::jthread heartbeat;
  {
    std::lock_guard lock(mu_);
    cancel = std::exchange(cancel_heartbeat_, nullptr);
    heartbeat = std::move(heartbeat_);
  }
  if (cancel) cancel();
  // Joined here, outside the lock, when `heartbeat` goes.
}

}  // namespace remote::discovery
