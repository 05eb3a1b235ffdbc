#include "db/session_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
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
using detail::Session;
using detail::SteadyTime;

// A session idle for longer is checked with a round trip before it is handed out.
constexpr auto kCheckAfterIdle = std::chrono::seconds(1);
constexpr auto kJanitorInterval = std::chrono::seconds(1);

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

// What every connection string's sessions share: the settings and the totals.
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

  std::optional<CloseReason> Expiry(const Session& session, SteadyTime now) const {
    if (limits.max_idle_time.count() > 0 && now - session.idle_since >= limits.max_idle_time) {
      return CloseReason::kIdleTime;
    }
    if (limits.max_lifetime.count() > 0 && now - session.opened >= limits.max_lifetime) return CloseReason::kLifetime;
    return std::nullopt;
  }

  bool RoomFor(std::int64_t slots) const { return limits.max_open <= 0 || slots < limits.max_open; }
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

// The sessions of one connection string.
class KeyPool : public std::enable_shared_from_this<KeyPool> {
 public:
  explicit KeyPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  core::Result<Session> Take(const core::Context& ctx, const std::string& connection_string);
  void Give(Session session, bool reusable);
  // Closes the idle sessions that expired, or every idle session when the
  // pool is closed (its waiters then fail).
  void Sweep(SteadyTime now);
  // Whether nothing is left: no session, login or waiter.
  bool Empty();

 private:
  // What a statement is given: an idle session, or room to log in a new one.
  struct Grant {
    std::optional<Session> session;
  };
  struct Waiter {
    std::condition_variable wake;
    std::optional<Grant> grant;
  };

  // An idle session or room for a new one; nothing when the limit is reached.
  std::optional<Grant> TryGrantLocked(SteadyTime now, Closing& closing);
  // Hands the room a closed session left to the first waiter.
  void PassRoomLocked();
  std::optional<Grant> WaitLocked(std::unique_lock<std::mutex>& lock, const core::Context& ctx,
                                  const std::shared_ptr<Waiter>& waiter);
  core::Result<Session> LogIn(const std::string& connection_string);
  // Gives back the room of a login that failed.
  void ReleaseRoom();

  const std::shared_ptr<Shared> shared_;
  std::mutex mu_;
  std::deque<Session> idle_;  // the last given back at the end
  std::int64_t slots_ = 0;    // sessions open or logging in
  std::list<std::shared_ptr<Waiter>> waiters_;
};

std::optional<KeyPool::Grant> KeyPool::TryGrantLocked(SteadyTime now, Closing& closing) {
  while (!idle_.empty()) {
    Session session = std::move(idle_.back());
    idle_.pop_back();
    shared_->idle.fetch_sub(1);
    if (std::optional<CloseReason> expiry = shared_->Expiry(session, now)) {
      --slots_;
      closing.Add(std::move(session), *expiry);
      continue;
    }
    return Grant{std::move(session)};
  }
  if (!shared_->RoomFor(slots_)) return std::nullopt;
  ++slots_;
  return Grant{};
}

void KeyPool::PassRoomLocked() {
  if (waiters_.empty() || !shared_->RoomFor(slots_)) return;
  ++slots_;
  waiters_.front()->grant = Grant{};
  waiters_.front()->wake.notify_one();
  waiters_.pop_front();
}

std::optional<KeyPool::Grant> KeyPool::WaitLocked(std::unique_lock<std::mutex>& lock, const core::Context& ctx,
                                                  const std::shared_ptr<Waiter>& waiter) {
  shared_->waits.fetch_add(1);
  const auto start = std::chrono::steady_clock::now();
  waiters_.push_back(waiter);
  waiter->wake.wait(lock, [&] { return waiter->grant || ctx.Done() || shared_->closed; });
  shared_->wait_nanoseconds.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  // Granted to it means taken off the queue by the one who granted.
  if (!waiter->grant) std::erase(waiters_, waiter);
  return std::move(waiter->grant);
}

core::Result<Session> KeyPool::LogIn(const std::string& connection_string) {
  auto connection = Connection::Open(connection_string, shared_->settings.setup_statement);
  if (!connection) {
    ReleaseRoom();
    return connection.error();
  }
  shared_->open.fetch_add(1);
  const SteadyTime now = shared_->clock();
  return Session{std::move(*connection), now, now};
}

void KeyPool::ReleaseRoom() {
  std::lock_guard lock(mu_);
  --slots_;
  PassRoomLocked();
}

core::Result<Session> KeyPool::Take(const core::Context& ctx, const std::string& connection_string) {
  auto waiter = std::make_shared<Waiter>();
  // Registered before the lock is taken: the call comes at once when ctx has already ended.
  core::Subscription on_done = ctx.OnDone([self = shared_from_this(), waiter] {
    std::lock_guard lock(self->mu_);
    waiter->wake.notify_all();
  });
  std::optional<Grant> grant;
  {
    Closing expired(*shared_);  // closed once the lock is let go, before any login
    std::unique_lock lock(mu_);
    if (shared_->closed) return ErrPoolClosed();
    // Those who wait come first.
    if (waiters_.empty()) grant = TryGrantLocked(shared_->clock(), expired);
    if (!grant) grant = WaitLocked(lock, ctx, waiter);
    if (!grant) return shared_->closed ? ErrPoolClosed() : ctx.Err();
  }
  on_done.Release();
  if (!grant->session) return LogIn(connection_string);
  Session session = std::move(*grant->session);
  if (shared_->clock() - session.idle_since <= kCheckAfterIdle) return session;
  if (core::Error err = session.connection->Check(); !err) return session;
  // Broken while it idled (the server restarted, the network dropped it): a
  // new one takes its room.
  {
    Closing broken(*shared_);
    broken.Add(std::move(session), CloseReason::kCheckFailed);
  }
  return LogIn(connection_string);
}

void KeyPool::Give(Session session, bool reusable) {
  const SteadyTime now = shared_->clock();
  Closing closing(*shared_);
  std::lock_guard lock(mu_);
  std::optional<CloseReason> reason;
  if (shared_->closed) {
    reason = CloseReason::kPoolClosed;
  } else if (!reusable) {
    reason = CloseReason::kFailed;
  } else if (shared_->limits.max_lifetime.count() > 0 && now - session.opened >= shared_->limits.max_lifetime) {
    reason = CloseReason::kLifetime;
  } else if (!waiters_.empty()) {
    session.idle_since = now;
    waiters_.front()->grant = Grant{std::move(session)};
    waiters_.front()->wake.notify_one();
    waiters_.pop_front();
    return;
  } else if (shared_->limits.max_idle <= 0 || static_cast<std::int64_t>(idle_.size()) >= shared_->limits.max_idle) {
    reason = CloseReason::kIdleLimit;
  } else {
    session.idle_since = now;
    idle_.push_back(std::move(session));
    shared_->idle.fetch_add(1);
    return;
  }
  --slots_;
  closing.Add(std::move(session), *reason);
  PassRoomLocked();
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
    closing.Add(std::move(*it), *reason);
    it = idle_.erase(it);
    shared_->idle.fetch_sub(1);
    --slots_;
  }
  if (all) {
    for (const auto& waiter : waiters_) waiter->wake.notify_all();
  }
}

bool KeyPool::Empty() {
  std::lock_guard lock(mu_);
  return slots_ == 0 && waiters_.empty();
}

// A handle's way to the sessions of its connection string.
class PooledSource final : public detail::Source {
 public:
  PooledSource(std::shared_ptr<KeyPool> key, std::string connection_string)
      : key_(std::move(key)), connection_string_(std::move(connection_string)) {}
  core::Result<Session> Take(const core::Context& ctx) override { return key_->Take(ctx, connection_string_); }
  void Give(Session session, bool reusable) override { key_->Give(std::move(session), reusable); }

 private:
  std::shared_ptr<KeyPool> key_;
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
    all.clear();
    std::lock_guard lock(mu);
    // A key no handle holds can be reached only through the map, which is locked.
    std::erase_if(keys, [](const auto& entry) { return entry.second.use_count() == 1 && entry.second->Empty(); });
  }
};

SessionPool::SessionPool(SessionSettings settings, PoolLimits limits, Clock clock)
    : state_(std::make_shared<State>()) {
  auto shared = std::make_shared<Shared>();
  shared->settings = std::move(settings);
  shared->limits = limits;
  shared->clock = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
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
  state_->shared->closed = true;
  state_->Sweep();
}

core::Result<Handle> SessionPool::Open(std::string_view url) const {
  auto parts = ParseConnectionUrl(url);
  if (!parts) return parts.error();
  auto connection_string = BuildOdbcConnectionString(state_->shared->settings.odbc_template, *parts);
  if (!connection_string) return connection_string.error();
  const std::string digest = Digest(*connection_string);
  std::shared_ptr<KeyPool> key;
  {
    std::lock_guard lock(state_->mu);
    auto& entry = state_->keys[digest];
    if (!entry) entry = std::make_shared<KeyPool>(state_->shared);
    key = entry;
  }
  return Handle(std::make_shared<detail::HandleState>(
      std::make_shared<PooledSource>(std::move(key), std::move(*connection_string))));
}

core::Result<Handle> SessionPool::OpenAfresh(std::string_view url) const {
  return Handle::Open(url, state_->shared->settings);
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
