#include "remote/backoff.hpp"

#include <cmath>

#include "core/duration.hpp"
#include "core/worker_pool.hpp"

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
    // Written by a thread of its own: the wait never waits on the logger,
    // which may itself be waiting (for the broker it ships lines to).
    if (logger_) {
      // A line the writer cannot take (no thread could start) is left out; the retry goes on.
      static_cast<void>(line_writer_.Post([logger = logger_, ctx, wait_text = core::FormatDuration(wait)] {
        logger->InfofWithCtx(ctx, "Retrying in {}\n", wait_text);
      }));
    }
    if (!ctx.WaitFor(wait)) return {};
    return core::Wrap("tools sigmoidBackoff BackoffRetry Done failed", ctx.Err());
  }

 private:
  double attempts_ = 0;
  const double max_timeout_;
  const Logger* const logger_;
  // One thread, started with the first line, so the lines keep their order;
  // the back-off's end waits until they are written.
  const core::WorkerPool line_writer_{1};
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
