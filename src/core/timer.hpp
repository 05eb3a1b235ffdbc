#pragma once
// One process-wide thread that runs callbacks at given times: deadlines of
// contexts and other time limits share it instead of a thread each.

#include <chrono>
#include <functional>

#include "core/subscription.hpp"

namespace core {

using Clock = std::chrono::steady_clock;

// Runs fn on the timer thread at `when` unless the subscription is released
// first. fn must be short: it delays every later timer.
Subscription RunAt(Clock::time_point when, std::function<void()> fn);

}  // namespace core
