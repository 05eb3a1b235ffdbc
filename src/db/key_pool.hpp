#pragma once
// KeyPool: the sessions of one connection string, in use, idle or logging
// in, at most max_open of them. Statements that find none idle wait in the
// order they came, each as one of the requests waiting at its host; logins
// for them, and the checks of sessions that idled, run on the host's login
// threads. A login whose statements have all stopped waiting before it began
// never begins; one that ends after they stopped serves the next statement.
// Internal to src/db.

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/pool_shared.hpp"

namespace db::detail {

class KeyPool : public std::enable_shared_from_this<KeyPool> {
 public:
  // The connection string itself is known only to the handles that use it
  // and to the logins under way for them: the pool keeps no password.
  KeyPool(std::shared_ptr<PoolShared> shared, std::shared_ptr<Destination> host)
      : shared_(std::move(shared)), host_(std::move(host)) {}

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

  const std::shared_ptr<Destination>& host() const { return host_; }

  // Handles of this connection string; counted under the lock of the pool's
  // map of connection strings, where they are made.
  std::atomic<std::int64_t> handles{0};

 private:
  struct Waiter;
  // A session waiting for the next statement, with what the pool keeps of it.
  struct Idle {
    Session session;
    SteadyTime since;
    std::uint64_t losses_seen = 0;  // losses_ when it was given back
    std::uint64_t order = 0;        // its place among the idle sessions of every connection string
  };

  // Hands idle sessions to the waiters, and starts checks and logins for the
  // waiters that neither an idle session nor the work under way serves.
  void ServeLocked(const std::string& connection_string, Closing& closing);
  void GrantLocked(core::Result<Session> outcome);
  // Keeps a session idle; false when it was closed instead (beyond max_idle).
  bool KeepIdleLocked(Session session, SteadyTime now, Closing& closing);
  void AddIdleLocked(Idle idle);
  Idle TakeIdleLocked(std::deque<Idle>::iterator& it);
  void CloseLocked(Session session, CloseReason reason, Closing& closing);
  bool NeedsCheck(const Idle& idle, SteadyTime now) const;
  // A login, or the check of `idle` (and a login when it fails), on a login
  // thread; its result goes to the first waiter then, or becomes idle.
  void StartLocked(std::optional<Idle> idle, const std::string& connection_string, Closing& closing);
  // On the login thread: the work of StartLocked.
  void LogInOrCheck(std::optional<Idle> idle, const std::string& connection_string);
  // Whether a login or check about to begin still has a statement waiting for
  // it; when not, it is let go (a checked session goes back idle unchecked).
  bool StillWanted(std::optional<Idle>& idle);
  void Deliver(core::Result<Session> outcome, const std::string& connection_string);

  const std::shared_ptr<PoolShared> shared_;
  const std::shared_ptr<Destination> host_;
  std::mutex mu_;
  std::deque<Idle> idle_;       // the last given back at the end
  std::int64_t slots_ = 0;      // sessions open or logging in
  std::int64_t under_way_ = 0;  // logins and checks
  std::uint64_t losses_ = 0;    // sessions whose connection was lost
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace db::detail
