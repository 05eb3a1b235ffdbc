#include "db/breaker.hpp"

#include <algorithm>

namespace db {

Breaker::Admission Breaker::Admit(TimePoint now) {
  std::lock_guard lock(mu_);
  if (!open_) return Admission::kGo;
  if (now < retry_at_ || now < trial_until_) return Admission::kRefused;
  trial_until_ = now + times_.trial_limit;
  return Admission::kTrial;
}

void Breaker::Reached() {
  std::lock_guard lock(mu_);
  open_ = false;
  cool_down_ = std::chrono::nanoseconds(0);
  trial_until_ = {};
}

void Breaker::TimedOut(TimePoint now) {
  std::lock_guard lock(mu_);
  // Logins that began before it opened and time out during the cool-down tell nothing new.
  if (open_ && now < retry_at_) return;
  cool_down_ = open_ ? std::min(cool_down_ * 2, times_.max_cool_down) : times_.first_cool_down;
  open_ = true;
  retry_at_ = now + cool_down_;
  trial_until_ = {};
}

bool Breaker::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace db
