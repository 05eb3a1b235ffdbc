#pragma once
// SessionPool: database sessions reused between requests. Sessions are kept
// per connection string, known only by a SHA-256 digest of it (the string,
// password and all, lives only in the handles of the requests that use it
// and in the logins under way for them):
//
//   db::SessionPool pool(settings, limits);
//   auto handle = pool.Open("oracle://scott:tiger@db1:1521/ORCL");
//   handle->Ping(ctx);                       // a working session, reused or new
//   auto rows = handle->Query(ctx, "SELECT ...");
//
// Per connection string at most `max_open` sessions exist (in use, idle or
// logging in); further statements wait for one in the order they came, as
// long as their context allows and as one of the requests waiting at their
// host (see destination.hpp: past its limit a request is refused at once),
// so that the server never refuses a login because of this service. At most `max_idle` wait idle for the next
// statement, and `max_idle_total` over every connection string (the least
// recently used is closed first); an idle session is closed after
// `max_idle_time` and every session after `max_lifetime`, so that a password
// changed on the server stops working through the pool within that time.
//
// Logins, and the checks of idle sessions, run on the login threads of the
// pool, within the share of their host, at most `max_open` at once per
// connection string, and only for statements that still wait when they
// begin: a statement stops waiting when its context ends, and a session
// logged in for it then serves the next statement. A host that never
// answers holds its own share of logins (the driver gives up after the login
// time limit, or its thread stops counting), never those of other hosts;
// once a login there timed out, its breaker fails further logins fast.
//
// A session that failed, was cancelled or is in a state unknown is closed,
// never reused. An idle session is checked with a round trip before it is
// handed out when it may have died: when it idled for more than a tenth of a
// second, or when a session of its connection string lost its connection since it was
// given back (the server restarted, the network dropped); one that fails the
// check is replaced by a new login, unseen by the statement.
//
// Thread-safe. Handles and leases may outlive the pool: sessions given back
// after it went are closed.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "core/result.hpp"
#include "db/destination.hpp"
#include "db/handle.hpp"

namespace db {

struct PoolLimits {
  std::int64_t max_open = 10;  // per connection string; 0 or less: no limit
  std::int64_t max_idle = 10;  // per connection string; 0 or less: sessions are not reused
  std::int64_t max_idle_total = 100;  // over every connection string; 0 or less: no limit
  std::chrono::nanoseconds max_idle_time = std::chrono::minutes(5);  // 0 or less: no limit
  std::chrono::nanoseconds max_lifetime = std::chrono::minutes(30);  // 0 or less: no limit
  // The threads every database host shares, and each host's share of them.
  ThreadBudgets threads;
  DestinationLimits per_host;
};

// Why sessions were closed.
enum class CloseReason : std::uint8_t {
  kIdleLimit,    // given back with max_idle (or max_idle_total) sessions idle already, or reuse off
  kIdleTime,     // idle for max_idle_time
  kLifetime,     // open for max_lifetime
  kFailed,       // a failure or a cancellation left its state unknown
  kCheckFailed,  // failed the check after idling
  kPoolClosed,   // the pool went
};
inline constexpr std::size_t kCloseReasons = 6;
std::string_view CloseReasonName(CloseReason reason);

// Totals over every connection string.
struct PoolStats {
  std::int64_t connection_strings = 0;  // known to the pool
  std::int64_t open = 0;                // logged in, in use or idle
  std::int64_t idle = 0;
  std::int64_t in_use = 0;
  std::uint64_t waits = 0;  // statements that had to wait for a session
  std::chrono::nanoseconds wait_time{0};
  std::array<std::uint64_t, kCloseReasons> closed{};
  DestinationStats hosts;
};

class SessionPool {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // clock: for tests; the steady clock by default.
  SessionPool(SessionSettings settings, PoolLimits limits, Clock clock = nullptr);
  // Closes the idle sessions; those in use are closed when given back.
  // Logins still under way after a second end on their own.
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // A handle whose sessions come from the pool. Fails when the url or the
  // ODBC template cannot be used; connects nothing.
  core::Result<Handle> Open(std::string_view url) const;
  // A handle whose sessions are its own, logged in for it (on a thread of the
  // pool, so that its statement stops waiting when its context ends) and
  // closed with it: for checking a user's settings, which a reused session
  // cannot do.
  core::Result<Handle> OpenAfresh(std::string_view url) const;

  // Closes idle sessions past their idle time or lifetime and forgets the
  // connection strings that no handle uses and that have no session left. A
  // task of the pool does this every second.
  void CloseExpired() const;

  PoolStats Stats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::jthread janitor_;
};

}  // namespace db
