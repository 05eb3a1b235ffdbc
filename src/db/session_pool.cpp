#include "db/session_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nettle/sha2.h>

#include "db/connection_string.hpp"
#include "db/handle_state.hpp"
#include "db/session.hpp"

namespace db {

std::string_view CloseReasonName(CloseReason reason) {
  switch (reason) {
    case CloseReason::kIdleLimit: return "idle_limit";
    case CloseReason::kIdleTime: return "idle_time";
    case CloseReason::kLifetime: return "lifetime";
    case CloseReason::kFailed: return "failed";
    case CloseReason::kCheckFailed: return "check_failed";
    case CloseReason::kPoolClosed: return "pool_closed";
  }
  return "unknown";
}

namespace {

using detail::Connection;
using detail::Outcome;
using detail::Session;
using detail::SteadyTime;

// A session idle for longer is checked with a round trip before it is handed out.
constexpr auto kCheckAfterIdle = std::chrono::seconds(1);
constexpr auto kJanitorInterval = std::chrono::seconds(1);
// Logins and checks under way at once over every connection string; each
// connection string has at most max_open of them, which bounds them first.
constexpr int kMaxLoginThreads = 1024;
// How long the pool's end waits for the logins under way; the driver's login
// time limit ends those left.
constexpr auto kLoginsEndWait = std::chrono::seconds(1);

const core::Error& ErrPoolClosed() {
  static const core::Error err = core::NewError("db: the session pool is closed");
  return err;
}

// The key of a connection string: its SHA-256 digest, so that the pool keeps
// no password.
std::string Digest(std::string_view text) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  std::string digest(SHA256_DIGEST_SIZE, '\0');
  sha256_digest(&ctx, digest.size(), reinterpret_cast<std::uint8_t*>(digest.data()));
  return digest;
}

class KeyPool;

// What every connection string's sessions share: the settings, the totals,
// the threads that log in, and the order of the idle sessions.
struct Shared {
  SessionSettings settings;
  PoolLimits limits;
  SessionPool::Clock clock;
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> open{0};
  std::atomic<std::int64_t> idle{0};
  std::atomic<std::uint64_t> waits{0};
  std::atomic<std::int64_t> wait_nanoseconds{0};
  std::array<std::atomic<std::uint64_t>, kCloseReasons> closed_by{};

  std::mutex logins_mu;
  const core::WorkerPool* logins = nullptr;  // none once the pool is going

  // Every idle session by its place in the order they became idle (the
  // least recently used first), with its connection string's sessions.
  std::mutex idle_order_mu;
  std::map<std::uint64_t, std::weak_ptr<KeyPool>> idle_order;
  std::uint64_t next_idle_order = 0;  // under idle_order_mu

  std::optional<CloseReason> Expiry(const Session& session, SteadyTime now) const {
    if (limits.max_idle_time.count() > 0 && now - session.idle_since >= limits.max_idle_time) {
      return CloseReason::kIdleTime;
    }
    if (limits.max_lifetime.count() > 0 && now - session.opened >= limits.max_lifetime) return CloseReason::kLifetime;
    return std::nullopt;
  }

  bool RoomFor(std::int64_t slots) const { return limits.max_open <= 0 || slots < limits.max_open; }

  // Runs work on a login thread; false once the pool is going.
  bool StartLogin(std::function<void()> work) {
    std::lock_guard lock(logins_mu);
    if (logins == nullptr) return false;
    logins->Post(std::move(work));
    return true;
  }

  // A new session, logged in and set up.
  core::Result<Session> LogIn(const std::string& connection_string) const {
    auto connection = Connection::Open(connection_string, settings.setup_statement, settings.connect_timeout);
    if (!connection) return connection.error();
    const SteadyTime now = clock();
    return Session{.connection = std::move(*connection), .opened = now, .idle_since = now};
  }

  // Closes the least recently used idle sessions beyond max_idle_total.
  void TrimIdle();
};

// Sessions to close once the lock is let go: disconnecting waits on the network.
class Closing {
 public:
  explicit Closing(Shared& shared) : shared_(shared) {}
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing() {
    for (auto& [session, reason] : sessions_) {
      session.connection.reset();
      shared_.open.fetch_sub(1);
      shared_.closed_by[static_cast<std::size_t>(reason)].fetch_add(1);
    }
  }
  void Add(Session session, CloseReason reason) { sessions_.emplace_back(std::move(session), reason); }

 private:
  Shared& shared_;
  std::vector<std::pair<Session, CloseReason>> sessions_;
};

// A statement waiting for a session: it is handed one, or the failure of the
// login made for it.
struct Waiter {
  std::condition_variable wake;
  std::optional<core::Result<Session>> outcome;
};

// Waits on lock until the waiter is served, ctx ends or `gone` holds; the
// outcome, if any. Whoever serves the waiter or ends ctx notifies it under
// the mutex of lock.
template <typename Gone>
std::optional<core::Result<Session>> Await(std::unique_lock<std::mutex>& lock, Waiter& waiter,
                                           const core::Context& ctx, Gone gone) {
  core::WorkerPool::Waiting waiting;
  waiter.wake.wait(lock, [&] { return waiter.outcome || ctx.Done() || gone(); });
  return std::exchange(waiter.outcome, std::nullopt);
}

// The sessions of one connection string.
class KeyPool : public std::enable_shared_from_this<KeyPool> {
 public:
  explicit KeyPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  core::Result<Session> Take(const core::Context& ctx, const std::string& connection_string);
  void Give(Session session, Outcome outcome, const std::string& connection_string);
  // Closes the idle sessions that expired, or every idle session when the
  // pool is closed (its waiters then fail).
  void Sweep(SteadyTime now);
  // Closes the idle session of that place in the order of idle sessions, if
  // it is still idle.
  void Evict(std::uint64_t idle_order);
  // Whether nothing uses it: no handle, session, login or waiter.
  bool Unused();

  // Handles of this connection string; counted under the lock of the pool's
  // map of connection strings, where they are made.
  std::atomic<std::int64_t> handles{0};

 private:
  // Hands idle sessions to the waiters, and starts checks and logins for the
  // waiters that neither an idle session nor the work under way serves.
  void ServeLocked(const std::string& connection_string, Closing& closing);
  void GrantLocked(core::Result<Session> outcome);
  // Keeps a session idle; false when it was closed instead (beyond max_idle).
  bool KeepIdleLocked(Session session, SteadyTime now, Closing& closing);
  Session TakeIdleLocked(std::deque<Session>::iterator& it);
  bool NeedsCheck(const Session& session, SteadyTime now) const {
    return now - session.idle_since > kCheckAfterIdle || session.losses_seen != losses_;
  }
  // A login, or the check of `idle` (and a login when it fails), on a login
  // thread; its result goes to the first waiter then, or becomes idle.
  void StartLocked(std::optional<Session> idle, const std::string& connection_string, Closing& closing);
  void Deliver(core::Result<Session> outcome, const std::string& connection_string);
  core::Result<Session> LogIn(const std::string& connection_string) const;

  const std::shared_ptr<Shared> shared_;
  std::mutex mu_;
  std::deque<Session> idle_;  // the last given back at the end
  std::int64_t slots_ = 0;    // sessions open or logging in
  std::int64_t under_way_ = 0;  // logins and checks
  std::uint64_t losses_ = 0;    // sessions whose connection was lost
  std::list<std::shared_ptr<Waiter>> waiters_;
};

core::Result<Session> KeyPool::LogIn(const std::string& connection_string) const {
  core::Result<Session> session = shared_->LogIn(connection_string);
  if (session) shared_->open.fetch_add(1);
  return session;
}

Session KeyPool::TakeIdleLocked(std::deque<Session>::iterator& it) {
  Session session = std::move(*it);
  it = idle_.erase(it);
  shared_->idle.fetch_sub(1);
  std::lock_guard lock(shared_->idle_order_mu);
  shared_->idle_order.erase(session.idle_order);
  return session;
}

bool KeyPool::KeepIdleLocked(Session session, SteadyTime now, Closing& closing) {
  if (shared_->limits.max_idle <= 0 || static_cast<std::int64_t>(idle_.size()) >= shared_->limits.max_idle) {
    --slots_;
    closing.Add(std::move(session), CloseReason::kIdleLimit);
    return false;
  }
  session.idle_since = now;
  session.losses_seen = losses_;
  {
    std::lock_guard lock(shared_->idle_order_mu);
    session.idle_order = shared_->next_idle_order++;
    shared_->idle_order.emplace(session.idle_order, weak_from_this());
  }
  idle_.push_back(std::move(session));
  shared_->idle.fetch_add(1);
  return true;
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
      Session session = TakeIdleLocked(last);
      if (std::optional<CloseReason> expiry = shared_->Expiry(session, now)) {
        --slots_;
        closing.Add(std::move(session), *expiry);
      } else if (NeedsCheck(session, now)) {
        StartLocked(std::move(session), connection_string, closing);
      } else {
        session.fresh = false;
        GrantLocked(std::move(session));
      }
      continue;
    }
    if (!shared_->RoomFor(slots_)) return;
    ++slots_;
    StartLocked(std::nullopt, connection_string, closing);
  }
}

void KeyPool::StartLocked(std::optional<Session> idle, const std::string& connection_string, Closing& closing) {
  ++under_way_;
  // Shared, because a std::function is copied and a session cannot be.
  auto checked = std::make_shared<std::optional<Session>>(std::move(idle));
  const bool started = shared_->StartLogin([self = shared_from_this(), checked, connection_string] {
    std::optional<Session>& session = *checked;
    if (session && !session->connection->Check()) {
      session->fresh = false;
      return self->Deliver(std::move(*session), connection_string);
    }
    if (session) {
      // Broken while it idled (the server restarted, the network dropped it):
      // a new one takes its room.
      Closing broken(*self->shared_);
      broken.Add(std::move(*session), CloseReason::kCheckFailed);
    }
    self->Deliver(self->LogIn(connection_string), connection_string);
  });
  if (started) return;
  --under_way_;
  --slots_;
  if (*checked) closing.Add(std::move(**checked), CloseReason::kPoolClosed);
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
      --slots_;
      closing.Add(std::move(*outcome), CloseReason::kPoolClosed);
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
  bool queued = false;  // no session and no room for one: it waits its turn
  {
    Closing expired(*shared_);  // closed once the lock is let go
    std::lock_guard lock(mu_);
    if (shared_->closed) return ErrPoolClosed();
    waiters_.push_back(waiter);
    ServeLocked(connection_string, expired);
    queued = !waiter->outcome && static_cast<std::int64_t>(waiters_.size()) > under_way_;
  }
  if (queued) shared_->waits.fetch_add(1);
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  std::optional<core::Result<Session>> outcome = Await(lock, *waiter, ctx, [this] { return shared_->closed.load(); });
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
    } else if (shared_->limits.max_lifetime.count() > 0 && now - session.opened >= shared_->limits.max_lifetime) {
      reason = CloseReason::kLifetime;
    } else if (!waiters_.empty()) {
      session.fresh = false;
      session.idle_since = now;
      GrantLocked(std::move(session));
      return;
    } else {
      kept_idle = KeepIdleLocked(std::move(session), now, closing);
    }
    if (reason) {
      --slots_;
      closing.Add(std::move(session), *reason);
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
    std::optional<CloseReason> reason = all ? CloseReason::kPoolClosed : shared_->Expiry(*it, now);
    if (!reason) {
      ++it;
      continue;
    }
    --slots_;
    closing.Add(TakeIdleLocked(it), *reason);
  }
  if (all) {
    for (const auto& waiter : waiters_) waiter->wake.notify_all();
  }
}

void KeyPool::Evict(std::uint64_t idle_order) {
  Closing closing(*shared_);
  std::lock_guard lock(mu_);
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->idle_order != idle_order) continue;
    --slots_;
    closing.Add(TakeIdleLocked(it), CloseReason::kIdleLimit);
    return;
  }
}

bool KeyPool::Unused() {
  std::lock_guard lock(mu_);
  return handles == 0 && slots_ == 0 && waiters_.empty();
}

void Shared::TrimIdle() {
  while (limits.max_idle_total > 0 && idle.load() > limits.max_idle_total) {
    std::pair<std::uint64_t, std::weak_ptr<KeyPool>> oldest;
    {
      std::lock_guard lock(idle_order_mu);
      if (idle_order.empty()) return;
      oldest = std::move(*idle_order.begin());
      idle_order.erase(idle_order.begin());
    }
    // Taken meanwhile, it is in use and no longer idle: the next oldest goes instead.
    if (auto key = oldest.second.lock()) key->Evict(oldest.first);
  }
}

// A handle's way to the sessions of its connection string.
class PooledSource final : public detail::Source {
 public:
  // Made under the lock of the pool's map of connection strings.
  PooledSource(std::shared_ptr<KeyPool> key, std::string connection_string)
      : key_(std::move(key)), connection_string_(std::move(connection_string)) {
    key_->handles.fetch_add(1);
  }
  ~PooledSource() override { key_->handles.fetch_sub(1); }
  core::Result<Session> Take(const core::Context& ctx) override { return key_->Take(ctx, connection_string_); }
  void Give(Session session, Outcome outcome) override {
    key_->Give(std::move(session), outcome, connection_string_);
  }

 private:
  std::shared_ptr<KeyPool> key_;
  std::string connection_string_;
};

// A handle's own sessions, each logged in on a login thread of the pool for
// the statement that takes it and closed when it is given back.
class AfreshSource final : public detail::Source {
 public:
  AfreshSource(std::shared_ptr<Shared> shared, std::string connection_string)
      : shared_(std::move(shared)), connection_string_(std::move(connection_string)) {}

  core::Result<Session> Take(const core::Context& ctx) override {
    struct Attempt {
      std::mutex mu;
      Waiter waiter;
      bool abandoned = false;
    };
    auto attempt = std::make_shared<Attempt>();
    const bool started = shared_->StartLogin([attempt, shared = shared_, connection_string = connection_string_] {
      core::Result<Session> outcome = shared->LogIn(connection_string);
      std::unique_lock lock(attempt->mu);
      if (attempt->abandoned) {
        lock.unlock();
        return;  // nobody takes it: the session closes here
      }
      attempt->waiter.outcome.emplace(std::move(outcome));
      attempt->waiter.wake.notify_one();
    });
    if (!started) return ErrPoolClosed();
    core::Subscription on_done = ctx.OnDone([attempt] {
      std::lock_guard lock(attempt->mu);
      attempt->waiter.wake.notify_all();
    });
    std::unique_lock lock(attempt->mu);
    std::optional<core::Result<Session>> outcome = Await(lock, attempt->waiter, ctx, [] { return false; });
    if (outcome) return std::move(*outcome);
    attempt->abandoned = true;
    return ctx.Err();
  }
  void Give(Session, Outcome) override {}

 private:
  std::shared_ptr<Shared> shared_;
  std::string connection_string_;
};

}  // namespace

struct SessionPool::State {
  std::shared_ptr<Shared> shared;
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<KeyPool>> keys;

  // Every key's expired sessions, then forgets the keys that nothing uses.
  void Sweep() {
    std::vector<std::shared_ptr<KeyPool>> all;
    {
      std::lock_guard lock(mu);
      for (const auto& [digest, key] : keys) all.push_back(key);
    }
    const SteadyTime now = shared->clock();
    for (const auto& key : all) key->Sweep(now);
    std::lock_guard lock(mu);
    // Handles are made under this lock, so a key found unused stays so.
    std::erase_if(keys, [](const auto& entry) { return entry.second->Unused(); });
  }

  core::Result<std::string> ConnectionString(std::string_view url) const {
    auto parts = ParseConnectionUrl(url);
    if (!parts) return parts.error();
    return BuildOdbcConnectionString(shared->settings.odbc_template, *parts);
  }
};

SessionPool::SessionPool(SessionSettings settings, PoolLimits limits, Clock clock)
    : state_(std::make_shared<State>()),
      logins_(std::make_unique<core::WorkerPool>(
          core::WorkerPoolLimits{.max_running = kMaxLoginThreads, .end_wait = kLoginsEndWait})) {
  auto shared = std::make_shared<Shared>();
  shared->settings = std::move(settings);
  shared->limits = limits;
  shared->clock = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
  shared->logins = logins_.get();
  state_->shared = std::move(shared);
  janitor_ = std::jthread([state = state_](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any tick;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      tick.wait_for(lock, stop, kJanitorInterval, [] { return false; });
      if (!stop.stop_requested()) state->Sweep();
    }
  });
}

SessionPool::~SessionPool() {
  janitor_.request_stop();
  if (janitor_.joinable()) janitor_.join();
  Shared& shared = *state_->shared;
  shared.closed = true;
  state_->Sweep();
  {
    std::lock_guard lock(shared.logins_mu);
    shared.logins = nullptr;
  }
  logins_.reset();
}

core::Result<Handle> SessionPool::Open(std::string_view url) const {
  auto connection_string = state_->ConnectionString(url);
  if (!connection_string) return connection_string.error();
  const std::string digest = Digest(*connection_string);
  std::shared_ptr<detail::Source> source;
  {
    std::lock_guard lock(state_->mu);
    auto& key = state_->keys[digest];
    if (!key) key = std::make_shared<KeyPool>(state_->shared);
    source = std::make_shared<PooledSource>(key, std::move(*connection_string));
  }
  return Handle(std::make_shared<detail::HandleState>(std::move(source)));
}

core::Result<Handle> SessionPool::OpenAfresh(std::string_view url) const {
  auto connection_string = state_->ConnectionString(url);
  if (!connection_string) return connection_string.error();
  return Handle(std::make_shared<detail::HandleState>(
      std::make_shared<AfreshSource>(state_->shared, std::move(*connection_string))));
}

void SessionPool::CloseExpired() const { state_->Sweep(); }

PoolStats SessionPool::Stats() const {
  const Shared& shared = *state_->shared;
  PoolStats stats;
  {
    std::lock_guard lock(state_->mu);
    stats.connection_strings = static_cast<std::int64_t>(state_->keys.size());
  }
  stats.open = shared.open.load();
  stats.idle = shared.idle.load();
  stats.in_use = stats.open - stats.idle;
  stats.waits = shared.waits.load();
  stats.wait_time = std::chrono::nanoseconds(shared.wait_nanoseconds.load());
  for (std::size_t i = 0; i < kCloseReasons; ++i) stats.closed[i] = shared.closed_by[i].load();
  return stats;
}

}  // namespace db
