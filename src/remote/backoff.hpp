#pragma once
// The wait between the attempts of every retry loop: successive waits follow a
// logistic curve of the number of waits made, one second each for about the
// first dozen, climbing steeply around the fifteenth and levelling off at the
// maximum. A fresh back-off is made for every retry sequence.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "remote/logger.hpp"

namespace remote {

class Backoff {
 public:
  virtual ~Backoff() = default;
  // Waits once. Fails, wrapping the context's error, when ctx ends first.
  virtual core::Error BackoffRetry(const core::Context& ctx) = 0;
};

struct BackoffSettings {
  // Writes "Retrying in <wait>" at the start of every wait, from a thread of
  // the back-off's own, so the wait goes on whatever the logger does; none
  // writes nothing. Must outlive the back-off, whose end waits for the lines.
  const Logger* logger = &DefaultLogger();
};
using BackoffOption = std::function<void(BackoffSettings&)>;

BackoffOption BackoffWithLogger(const Logger* logger);

std::unique_ptr<Backoff> NewBackoff(std::chrono::nanoseconds max_timeout,
                                    const std::vector<BackoffOption>& options = {});

// The wait after `attempts` earlier waits: whole seconds, at least 1, at most
// the maximum plus one.
std::chrono::seconds SigmoidWait(double attempts, double max_timeout_seconds);

}  // namespace remote
