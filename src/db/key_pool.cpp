#include "db/key_pool.hpp"

#include <condition_variable>
#include <utility>

namespace db::detail {

namespace {

// A session idle for longer is checked with a round trip before it is handed
// out: shorter than any database restart, so that a statement never meets a
// session a restart ended (which it could not tell from one ended while its
// statement ran, and so could not run again). Under steady load sessions
// idle for less and are never checked.
constexpr auto kCheckAfterIdle = std::chrono::milliseconds(100);

}  // namespace

// A statement waiting for a session: it is handed one, or the failure of the
// login made for it. Whoever serves it or ends its context notifies it under
// the key pool's lock.
struct KeyPool::Waiter {
  std::condition_variable wake;
  std::optional<core::Result<Session>> outcome;
};

KeyPool::Idle KeyPool::TakeIdleLocked(std::deque<Idle>::iterator& it) {
  Idle idle = std::move(*it);
  it = idle_.erase(it);
  shared_->idle.fetch_sub(1);
  std::lock_guard lock(shared_->idle_order_mu);
  shared_->idle_order.erase(idle.order);
  return idle;
}

void KeyPool::CloseLocked(Session session, CloseReason reason, Closing& closing) {
  --slots_;
  closing.Add(std::move(session), reason);
}

bool KeyPool::KeepIdleLocked(Session session, SteadyTime now, Closing& closing) {
  if (shared_->limits.max_idle <= 0 || static_cast<std::int64_t>(idle_.size()) >= shared_->limits.max_idle) {
    CloseLocked(std::move(session), CloseReason::kIdleLimit, closing);
    return false;
  }
  AddIdleLocked(Idle{.session = std::move(session), .since = now, .losses_seen = losses_});
  return true;
}

void KeyPool::AddIdleLocked(Idle idle) {
  {
    std::lock_guard lock(shared_->idle_order_mu);
    idle.order = shared_->next_idle_order++;
    shared_->idle_order.emplace(idle.order, weak_from_this());
  }
  idle_.push_back(std::move(idle));
  shared_->idle.fetch_add(1);
}

bool KeyPool::NeedsCheck(const Idle& idle, SteadyTime now) const {
  return now - idle.since > kCheckAfterIdle || idle.losses_seen != losses_;
}

void KeyPool::GrantLocked(core::Result<Session> outcome) {
  std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->outcome.emplace(std::move(outcome));
  waiter->wake.notify_one();
}

void KeyPool::ServeLocked(const std::string& connection_string, Closing& closing) {
  const SteadyTime now = shared_->clock();
  while (static_cast<std::int64_t>(waiters_.size()) > under_way_) {
    if (!idle_.empty()) {
      auto last = std::prev(idle_.end());
      Idle idle = TakeIdleLocked(last);
      if (std::optional<CloseReason> expiry = shared_->Expiry(idle.session.opened, idle.since, now)) {
        CloseLocked(std::move(idle.session), *expiry, closing);
      } else if (NeedsCheck(idle, now)) {
        StartLocked(std::move(idle), connection_string, closing);
      } else {
        GrantLocked(std::move(idle.session));
      }
      continue;
    }
    if (shared_->limits.max_open > 0 && slots_ >= shared_->limits.max_open) return;
    ++slots_;
    StartLocked(std::nullopt, connection_string, closing);
  }
}

void KeyPool::StartLocked(std::optional<Idle> idle, const std::string& connection_string, Closing& closing) {
  ++under_way_;
  // Shared, because a std::function is copied and a session cannot be.
  auto checked = std::make_shared<std::optional<Idle>>(std::move(idle));
  const auto started = host_->StartLogin([self = shared_from_this(), checked, connection_string] {
    self->LogInOrCheck(std::move(*checked), connection_string);
  });
  if (started) return;
  --under_way_;
  if (*checked) {
    CloseLocked(std::move((*checked)->session), CloseReason::kFailed, closing);
  } else {
    --slots_;
  }
  GrantLocked(host_->Refuse(Refusal::kThreads, "no login thread could start"));
}

bool KeyPool::StillWanted(std::optional<Idle>& idle) {
  std::lock_guard lock(mu_);
  if (static_cast<std::int64_t>(waiters_.size()) >= under_way_) return true;
  // Every statement it was for stopped waiting before it began.
  --under_way_;
  if (!idle) {
    --slots_;
    return false;
  }
  // Back among the idle as it was, unchecked, still due for its check.
  AddIdleLocked(std::move(*idle));
  return false;
}

void KeyPool::LogInOrCheck(std::optional<Idle> idle, const std::string& connection_string) {
  if (!StillWanted(idle)) return;
  if (idle) {
    if (idle->session.connection->Works()) return Deliver(std::move(idle->session), connection_string);
    // Broken while it idled (the server restarted, the network dropped it):
    // a new one takes its room.
    Closing broken(*shared_);
    broken.Add(std::move(idle->session), CloseReason::kCheckFailed);
  }
  core::Result<Session> session = shared_->LogIn(*host_, connection_string);
  if (session) shared_->open.fetch_add(1);
  Deliver(std::move(session), connection_string);
}

void KeyPool::Deliver(core::Result<Session> outcome, const std::string& connection_string) {
  bool kept_idle = false;
  {
    Closing closing(*shared_);
    std::lock_guard lock(mu_);
    --under_way_;
    if (!outcome) {
      --slots_;
      // One failed login answers one statement: the next ones try again.
      if (!waiters_.empty()) GrantLocked(outcome.error());
    } else if (shared_->closed) {
      CloseLocked(std::move(*outcome), CloseReason::kPoolClosed, closing);
    } else if (!waiters_.empty()) {
      GrantLocked(std::move(*outcome));
    } else {
      // The statement it was for has gone: it serves the next one.
      kept_idle = KeepIdleLocked(std::move(*outcome), shared_->clock(), closing);
    }
    if (!shared_->closed) ServeLocked(connection_string, closing);
  }
  if (kept_idle) shared_->TrimIdle();
}

core::Result<Session> KeyPool::Take(const core::Context& ctx, const std::string& connection_string) {
  auto waiter = std::make_shared<Waiter>();
  // Registered before the lock is taken: the call comes at once when ctx has already ended.
  core::Subscription on_done = ctx.OnDone([self = shared_from_this(), waiter] {
    std::lock_guard lock(self->mu_);
    waiter->wake.notify_all();
  });
  std::optional<Destination::WaitingPlace> waiting;  // held while it waits
  bool queued = false;  // no session and no room for one: it waits its turn
  {
    Closing expired(*shared_);  // closed once the lock is let go
    std::lock_guard lock(mu_);
    if (shared_->closed) return ErrPoolClosed();
    waiters_.push_back(waiter);
    ServeLocked(connection_string, expired);
    if (!waiter->outcome) {
      auto place = host_->Wait("a session");
      if (!place) {
        // A login started for it finds nobody waiting and does not begin.
        std::erase(waiters_, waiter);
        return place.error();
      }
      waiting.emplace(std::move(*place));
      queued = static_cast<std::int64_t>(waiters_.size()) > under_way_;
    }
  }
  if (queued) shared_->waits.fetch_add(1);
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  waiter->wake.wait(lock, [&] { return waiter->outcome || ctx.Done() || shared_->closed; });
  std::optional<core::Result<Session>> outcome = std::exchange(waiter->outcome, std::nullopt);
  if (queued) {
    shared_->wait_nanoseconds.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  }
  if (outcome) return std::move(*outcome);
  // Served means taken off the queue by the one who served.
  std::erase(waiters_, waiter);
  return shared_->closed ? ErrPoolClosed() : ctx.Err();
}

void KeyPool::Give(Session session, Outcome outcome, const std::string& connection_string) {
  const SteadyTime now = shared_->clock();
  bool kept_idle = false;
  {
    Closing closing(*shared_);
    std::lock_guard lock(mu_);
    std::optional<CloseReason> reason;
    if (shared_->closed) {
      reason = CloseReason::kPoolClosed;
    } else if (outcome != Outcome::kReusable) {
      // The server may have ended the others too: idle ones are checked before use.
      if (outcome == Outcome::kLost) ++losses_;
      reason = CloseReason::kFailed;
    } else if (shared_->Expired(session.opened, now)) {
      reason = CloseReason::kLifetime;
    } else if (!waiters_.empty()) {
      GrantLocked(std::move(session));
      return;
    } else {
      kept_idle = KeepIdleLocked(std::move(session), now, closing);
    }
    if (reason) {
      CloseLocked(std::move(session), *reason, closing);
      if (!shared_->closed) ServeLocked(connection_string, closing);
    }
  }
  if (kept_idle) shared_->TrimIdle();
}

void KeyPool::Sweep(SteadyTime now) {
  Closing closing(*shared_);
  std::lock_guard lock(mu_);
  const bool all = shared_->closed;
  for (auto it = idle_.begin(); it != idle_.end();) {
    std::optional<CloseReason> reason =
        all ? CloseReason::kPoolClosed : shared_->Expiry(it->session.opened, it->since, now);
    if (!reason) {
      ++it;
      continue;
    }
    CloseLocked(TakeIdleLocked(it).session, *reason, closing);
  }
  if (all) {
    for (const auto& waiter : waiters_) waiter->wake.notify_all();
  }
}

void KeyPool::Evict(std::uint64_t idle_order) {
  Closing closing(*shared_);
  std::lock_guard lock(mu_);
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->order != idle_order) continue;
    CloseLocked(TakeIdleLocked(it).session, CloseReason::kIdleLimit, closing);
    return;
  }
}

bool KeyPool::Unused() {
  std::lock_guard lock(mu_);
  return handles == 0 && slots_ == 0 && waiters_.empty();
}

}  // namespace db::detail
