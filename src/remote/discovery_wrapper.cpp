#include "remote/discovery_wrapper.hpp"

#include <mutex>

#include "remote/backoff.hpp"
#include "wire/service_error.hpp"

namespace remote::discovery {
namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::seconds kLookupBackoffMax{5};

}  // namespace

DiscoveryOption DiscoveryWithLogger(const Logger* logger) {
  return [logger](DiscoveryParams& params) { params.logger = logger; };
}

DiscoveryOption DiscoveryWithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](DiscoveryParams& params) { params.timeout = timeout; };
}

DiscoveryWrapper::DiscoveryWrapper(std::shared_ptr<const Client> client, std::string service_name,
                                   const std::vector<DiscoveryOption>& options)
    : discovery_client_(std::move(client)), service_name_(std::move(service_name)) {
  for (const DiscoveryOption& option : options) option(params_);
}

core::Error DiscoveryWrapper::Unreachable() const {
  return wire::NewServiceError(wire::kBadGateway, wire::kBadGatewayTitle, service_name_ + " can't be reached", 502);
}

core::Error DiscoveryWrapper::Do(const core::Context& ctx, const CallbackFunc& callback) {
  core::Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    core::Result<std::string> base_url = getURL(ctx);
    if (!base_url) return core::Wrap("tools discovery_client DiscoveryWrapper Do getURL failed", base_url.error());
    auto [retry, err] = callback(ctx, *base_url);
    last = err;
    if (!err) {
      if (!retry) return {};
      continue;
    }
    params_.logger->ErrorfWithCtx(ctx, "tools discovery_client DiscoveryWrapper Do failed [{}/{}]: {}", attempt,
                                  kAttempts, err.Text());
    if (!retry) return core::Wrap("tools discovery_client DiscoveryWrapper Do failed: attempts ended", err);
    if (core::Error restore = restoreURL(ctx)) {
      return core::Wrap("tools discovery_client DiscoveryWrapper Do restoreURL failed", restore);
    }
  }
  return core::Wrap("tools discovery_client DiscoveryWrapper Do failed: attempts ended", last);
}

core::Result<std::string> DiscoveryWrapper::getURL(const core::Context& ctx) {
  bool empty = false;
  {
    std::shared_lock lock(url_mu_);
    empty = cached_base_url_.empty();
  }
  if (empty) {
    if (core::Error err = restoreURL(ctx)) {
      return core::Wrap("tools discovery_client DiscoveryWrapper getURL restoreURL failed", err);
    }
  }
  std::shared_lock lock(url_mu_);
  // Still empty when another caller's lookup, which this one waited for, gave up.
  if (cached_base_url_.empty()) {
    return core::Wrap("tools discovery_client DiscoveryWrapper getURL restoreURL failed", Unreachable());
  }
  return cached_base_url_;
}

// One lookup at a time: a caller that finds one running waits for it to end
// and then uses its result instead of starting another.
core::Error DiscoveryWrapper::restoreURL(const core::Context& ctx) {
  if (restore_in_progress_.exchange(true)) {
    restore_in_progress_.wait(true);
    return {};
  }
  core::Error err = LookUp(ctx);
  restore_in_progress_ = false;
  restore_in_progress_.notify_all();
  return err;
}

// Tries until the service is found or the context ends; the write lock is
// held throughout, so every caller of the wrapper waits for the outcome.
core::Error DiscoveryWrapper::LookUp(const core::Context& caller_ctx) {
  auto [ctx, cancel] = params_.timeout == std::chrono::nanoseconds::zero()
                           ? core::WithCancel(caller_ctx)
                           : core::WithTimeout(caller_ctx, params_.timeout);
  std::unique_lock lock(url_mu_);
  std::unique_ptr<Backoff> backoff = NewBackoff(kLookupBackoffMax, {BackoffWithLogger(params_.logger)});
  core::Error failure;
  for (;;) {
    core::Result<ResponseDiscovery> entry = discovery_client_->Discovery(ctx, service_name_);
    if (entry) {
      cached_base_url_ = entry->back_url;
      break;
    }
    params_.logger->WarningfWithCtx(ctx, "tools discovery_client restoreURL Discovery failed: {}",
                                    entry.error().Text());
    // The back-off's own error is not kept: the caller learns that the service cannot be reached.
    if (backoff->BackoffRetry(ctx)) {
      failure = core::Wrap("tools discovery_client DiscoveryWrapper restoreURL BackoffRetry failed", Unreachable());
      break;
    }
  }
  cancel();
  return failure;
}

}  // namespace remote::discovery
