#pragma once
// Breaker: fails the logins to a database host fast while it is known silent.
// After a login there timed out, further logins fail at once for a
// cool-down, except one trial login once the cool-down is over; the
// cool-down doubles while the trials time out (up to a limit), and the
// first login the host answers closes the breaker again.
//
//   switch (breaker.Admit(now)) {
//     case Breaker::Admission::kRefused: fail at once;
//     case Breaker::Admission::kGo: case Breaker::Admission::kTrial: log in, then
//       timed_out ? breaker.TimedOut(now) : breaker.Reached();
//   }
//
// Only time-outs count: a login refused at once (nobody listens, a wrong
// password) costs nobody a wait, and failing the logins after it fast would
// only delay the first ones once the host is back (a database restarting).
// Thread-safe.

#include <chrono>
#include <mutex>

namespace db {

struct BreakerTimes {
  std::chrono::nanoseconds first_cool_down = std::chrono::seconds(1);
  std::chrono::nanoseconds max_cool_down = std::chrono::seconds(30);
  // How long a trial login may take before another may start: the login time
  // limit, so that a trial whose driver ignores it does not hold the breaker for ever.
  std::chrono::nanoseconds trial_limit = std::chrono::seconds(20);
};

class Breaker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Admission { kGo, kTrial, kRefused };

  explicit Breaker(BreakerTimes times) : times_(times) {}

  Admission Admit(TimePoint now);
  void Reached();
  void TimedOut(TimePoint now);
  // Whether logins fail fast, but for a trial once the cool-down is over.
  bool Open() const;

 private:
  const BreakerTimes times_;
  mutable std::mutex mu_;
  bool open_ = false;
  TimePoint retry_at_{};          // when open: the first moment a trial may start
  std::chrono::nanoseconds cool_down_{0};  // when open: the wait before that trial
  TimePoint trial_until_{};       // a trial under way until then at the latest
};

}  // namespace db
