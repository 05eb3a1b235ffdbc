#include "remote/backoff.hpp"

#include <cmath>

#include "core/duration.hpp"

namespace remote {
namespace {

constexpr double kE = 2.718281828459045;
constexpr double kSteepness = 0.5;
constexpr double kMidpoint = 15;

// A time span in seconds, without the rounding of a floating-point count.
double Seconds(std::chrono::nanoseconds span) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
  return static_cast<double>(whole.count()) + static_cast<double>((span - whole).count()) / 1e9;
}

class SigmoidBackoff final : public Backoff {
 public:
  SigmoidBackoff(double max_timeout, const Logger* logger) : max_timeout_(max_timeout), logger_(logger) {}

  core::Error BackoffRetry(const core::Context& ctx) override {
    const std::chrono::seconds wait = SigmoidWait(attempts_, max_timeout_);
    attempts_ += 1;
    // Written before the wait rather than beside it: the line then always
    // precedes what the retry loop logs next, and no task outlives the wait.
    if (logger_) logger_->InfofWithCtx(ctx, "Retrying in {}\n", core::FormatDuration(wait));
    if (!ctx.WaitFor(wait)) return {};
    return core::Wrap("tools sigmoidBackoff BackoffRetry Done failed", ctx.Err());
  }

 private:
  double attempts_ = 0;
  const double max_timeout_;
  const Logger* const logger_;
};

}  // namespace

std::chrono::seconds SigmoidWait(double attempts, double max_timeout_seconds) {
  const double delay = max_timeout_seconds / (std::pow(kE, -kSteepness * (attempts - kMidpoint)) + 1) + 1;
  return std::chrono::seconds(static_cast<std::int64_t>(delay));
}

BackoffOption BackoffWithLogger(const Logger* logger) {
  return [logger](BackoffSettings& settings) { settings.logger = logger; };
}

std::unique_ptr<Backoff> NewBackoff(std::chrono::nanoseconds max_timeout, const std::vector<BackoffOption>& options) {
  BackoffSettings settings;
  for (const BackoffOption& option : options) option(settings);
  return std::make_unique<SigmoidBackoff>(Seconds(max_timeout), settings.logger);
}

}  // namespace remote
