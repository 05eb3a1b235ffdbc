#include "db/session_pool.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nettle/sha2.h>

#include "db/connection_string.hpp"
#include "db/database_error.hpp"
#include "db/handle_state.hpp"
#include "db/key_pool.hpp"
#include "db/session_sources.hpp"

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

namespace detail {

const core::Error& ErrPoolClosed() {
  static const core::Error err = core::NewError("db: the session pool is closed");
  return err;
}

core::Result<Session> PoolShared::LogIn(Destination& host, const std::string& connection_string) const {
  if (host.breaker().Admit(std::chrono::steady_clock::now()) == Breaker::Admission::kRefused) return host.FailFast();
  const auto start = std::chrono::steady_clock::now();
  auto connection = Connection::Open(connection_string, settings.setup_statement, settings.connect_timeout);
  const auto now = std::chrono::steady_clock::now();
  if (!connection) {
    const auto* database = core::As<DatabaseError>(connection.error());
    // A login that took the whole time limit timed out, whatever its driver says.
    const bool timed_out = (settings.connect_timeout.count() > 0 && now - start >= settings.connect_timeout) ||
                           (database != nullptr && database->TimedOut());
    if (!timed_out) {
      // Refused at once or for reasons of its own (a wrong password): it
      // answered, and costs nobody a wait.
      host.breaker().Reached();
      return connection.error();
    }
    host.breaker().TimedOut(now);
    return core::Wrap(connection.error().Text(), ErrLoginTimedOut());
  }
  host.breaker().Reached();
  return Session{.connection = std::move(*connection), .opened = clock()};
}

void PoolShared::TrimIdle() {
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

}  // namespace detail

namespace {

using detail::KeyPool;
using detail::SteadyTime;

constexpr auto kJanitorInterval = std::chrono::seconds(1);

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

}  // namespace

struct SessionPool::State {
  State(SessionSettings settings, PoolLimits limits, Clock clock)
      : shared(std::make_shared<detail::PoolShared>(std::move(settings), limits, std::move(clock))),
        destinations(std::make_unique<Destinations>(limits.threads, limits.per_host)) {}

  std::shared_ptr<detail::PoolShared> shared;
  std::unique_ptr<Destinations> destinations;  // goes with the pool, its threads with it
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<KeyPool>> keys;

  // Every key's expired sessions, then forgets the keys, and the hosts, that nothing uses.
  void Sweep() {
    std::vector<std::shared_ptr<KeyPool>> all;
    {
      std::lock_guard lock(mu);
      for (const auto& [digest, key] : keys) all.push_back(key);
    }
    const SteadyTime now = shared->clock();
    for (const auto& key : all) key->Sweep(now);
    all.clear();
    {
      std::lock_guard lock(mu);
      // Handles are made under this lock, so a key found unused stays so.
      std::erase_if(keys, [](const auto& entry) { return entry.second->Unused(); });
    }
    destinations->Sweep();
  }

  struct Target {
    std::string connection_string;
    std::shared_ptr<Destination> host;
  };
  core::Result<Target> Resolve(std::string_view url) const {
    auto parts = ParseConnectionUrl(url);
    if (!parts) return parts.error();
    auto connection_string = BuildOdbcConnectionString(shared->settings.odbc_template, *parts);
    if (!connection_string) return connection_string.error();
    return Target{std::move(*connection_string), destinations->Get(parts->HostPort())};
  }
};

SessionPool::SessionPool(SessionSettings settings, PoolLimits limits, Clock clock)
    : state_(std::make_shared<State>(std::move(settings), limits,
                                     clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); })) {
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
  state_->destinations.reset();
}

core::Result<Handle> SessionPool::Open(std::string_view url) const {
  auto target = state_->Resolve(url);
  if (!target) return target.error();
  const std::string digest = Digest(target->connection_string);
  std::shared_ptr<detail::Source> source;
  {
    std::lock_guard lock(state_->mu);
    auto& key = state_->keys[digest];
    if (!key) key = std::make_shared<KeyPool>(state_->shared, std::move(target->host));
    source = std::make_shared<detail::PooledSource>(key, std::move(target->connection_string));
  }
  return Handle(std::make_shared<detail::HandleState>(std::move(source)));
}

core::Result<Handle> SessionPool::OpenAfresh(std::string_view url) const {
  auto target = state_->Resolve(url);
  if (!target) return target.error();
  return Handle(std::make_shared<detail::HandleState>(std::make_shared<detail::AfreshSource>(
      state_->shared, std::move(target->host), std::move(target->connection_string))));
}

void SessionPool::CloseExpired() const { state_->Sweep(); }

PoolStats SessionPool::Stats() const {
  const detail::PoolShared& shared = *state_->shared;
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
  stats.hosts = state_->destinations->Stats();
  return stats;
}

}  // namespace db
