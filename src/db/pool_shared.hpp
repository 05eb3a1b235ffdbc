#pragma once
// What the sessions of every connection string in a SessionPool share: the
// settings, the database hosts, the totals, and the order of the idle
// sessions; and Closing, the one place where a session of the pool is
// closed and counted. Internal to src/db.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/destination.hpp"
#include "db/session.hpp"
#include "db/session_pool.hpp"

namespace db::detail {

class KeyPool;

const core::Error& ErrPoolClosed();

struct PoolShared {
  PoolShared(SessionSettings settings, PoolLimits limits, SessionPool::Clock clock)
      : settings(std::move(settings)), limits(limits), clock(std::move(clock)) {}

  const SessionSettings settings;
  const PoolLimits limits;
  const SessionPool::Clock clock;
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> open{0};
  std::atomic<std::int64_t> idle{0};
  std::atomic<std::uint64_t> waits{0};
  std::atomic<std::int64_t> wait_nanoseconds{0};
  std::array<std::atomic<std::uint64_t>, kCloseReasons> closed_by{};

  // Every idle session by its place in the order they became idle (the
  // least recently used first), with its connection string's sessions.
  std::mutex idle_order_mu;
  std::map<std::uint64_t, std::weak_ptr<KeyPool>> idle_order;
  std::uint64_t next_idle_order = 0;  // under idle_order_mu

  std::optional<CloseReason> Expiry(SteadyTime opened, SteadyTime idle_since, SteadyTime now) const {
    if (limits.max_idle_time.count() > 0 && now - idle_since >= limits.max_idle_time) return CloseReason::kIdleTime;
    if (Expired(opened, now)) return CloseReason::kLifetime;
    return std::nullopt;
  }
  bool Expired(SteadyTime opened, SteadyTime now) const {
    return limits.max_lifetime.count() > 0 && now - opened >= limits.max_lifetime;
  }

  // A new session at host, logged in and set up, unless its breaker fails
  // the login fast; the outcome tells the breaker whether the host answered.
  core::Result<Session> LogIn(Destination& host, const std::string& connection_string) const;

  // Closes the least recently used idle sessions beyond max_idle_total.
  void TrimIdle();
};

// Sessions to close once the lock is let go (disconnecting waits on the
// network), each counted as closed for its reason.
class Closing {
 public:
  explicit Closing(PoolShared& shared) : shared_(shared) {}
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
  PoolShared& shared_;
  std::vector<std::pair<Session, CloseReason>> sessions_;
};

}  // namespace db::detail
