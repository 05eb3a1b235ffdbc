#pragma once
// Destinations: the database hosts (host and port) that requests name, each
// with a fixed share of what the service spends on them, so that one host,
// however many requests it draws and however it misbehaves, never holds what
// the others need:
//
//   - logins (and checks of idle sessions) under way at once: max_logins,
//     on login threads that the hosts with logins waiting take in turn;
//   - statements running at once: max_statements of the statement threads;
//   - requests waiting at once, for a session, a login or a statement
//     place: max_waiting; one more is refused at once (DestinationBusy);
//   - a breaker that fails its logins fast once one timed out (see breaker.hpp).
//
//   db::Destinations destinations(budgets, limits);
//   auto host = destinations.Get("db1:1521");
//   auto waiting = host->Wait("a session");      // DestinationBusy when full
//   auto place = host->TakeStatementPlace(ctx);   // a statement may run there
//
// Thread-safe. A Destination lives while something holds it; Destinations
// forgets those nothing holds.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/result.hpp"
#include "core/worker_pool.hpp"
#include "db/breaker.hpp"

namespace db {

// The share of each host; 0 or less: no limit of its own.
struct DestinationLimits {
  int max_logins = 10;      // logins and checks of idle sessions under way
  int max_statements = 64;  // statements running (a share of the statement threads)
  int max_waiting = 100;    // requests waiting for a session, a login or a statement place
  // How long a request waits for a statement place; 0 or less: as long as its context allows.
  std::chrono::nanoseconds statement_wait{0};
  BreakerTimes breaker;
};

// The threads every host shares.
struct ThreadBudgets {
  int login_threads = 32;
  int statement_threads = 128;
  int cancel_threads = 4;
};

// What a request found full at its host.
enum class Refusal : std::uint8_t {
  kWaiting,     // max_waiting requests wait there already
  kStatements,  // no statement place came within the wait
  kThreads,     // no thread could take the work (the system's limit of threads)
};
inline constexpr std::size_t kRefusals = 3;
std::string_view RefusalName(Refusal refusal);

// The error of a request refused at once for want of room at its host.
class DestinationBusy final : public core::ErrorValue {
 public:
  DestinationBusy(std::string destination, Refusal refusal, std::string detail)
      : destination(std::move(destination)), refusal(refusal), detail(std::move(detail)) {}
  std::string Text() const override;

  const std::string destination;
  const Refusal refusal;
  const std::string detail;
};

// What a login that timed out (at the driver's time limit, or after as long)
// wraps: the host did not answer in time.
const core::Error& ErrLoginTimedOut();

// The error of a login refused while the host's breaker is open.
class DestinationDown final : public core::ErrorValue {
 public:
  explicit DestinationDown(std::string destination) : destination(std::move(destination)) {}
  std::string Text() const override;

  const std::string destination;
};

class Destination : public std::enable_shared_from_this<Destination> {
 public:
  // Held while its owner waits; gives the place back when it goes.
  class WaitingPlace {
   public:
    WaitingPlace(WaitingPlace&& other) noexcept = default;
    WaitingPlace& operator=(WaitingPlace&&) = delete;
    ~WaitingPlace();

   private:
    friend class Destination;
    explicit WaitingPlace(std::shared_ptr<Destination> host) : host_(std::move(host)) {}
    std::shared_ptr<Destination> host_;
  };
  // Held while a statement runs there, abandoned or not: a statement stuck on
  // a silent host keeps its host's place, never another host's.
  class StatementPlace {
   public:
    StatementPlace(StatementPlace&& other) noexcept = default;
    StatementPlace& operator=(StatementPlace&&) = delete;
    ~StatementPlace();

   private:
    friend class Destination;
    explicit StatementPlace(std::shared_ptr<Destination> host) : host_(std::move(host)) {}
    std::shared_ptr<Destination> host_;
  };

  struct Shared;
  Destination(std::shared_ptr<Shared> shared, std::string name);
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // "host:port".
  const std::string& Name() const { return name_; }

  // A place among the requests waiting here, for `what` (named in the refusal).
  core::Result<WaitingPlace> Wait(std::string_view what);
  // Waits, as one of the requests waiting here, for a statement place, in
  // the order asked, until ctx ends or the statement wait is over.
  core::Result<StatementPlace> TakeStatementPlace(const core::Context& ctx);

  // Runs a login (or the check of an idle session) on a login thread, in its
  // turn among the hosts with logins waiting. A job that runs longer than
  // the login time limit (its driver ignores it) is abandoned: its thread no
  // longer counts. Its ticket (WorkerPool::Abandon takes out a job that has
  // not started); null when no thread could take it.
  [[nodiscard]] std::shared_ptr<core::WorkerPool::Ticket> StartLogin(std::function<void()> job);
  // Runs a cancel on a cancel thread, one at a time for this host, abandoned
  // like a login when it runs too long; false when no thread could take it.
  [[nodiscard]] bool StartCancel(std::function<void()> job);

  // Runs job on a statement thread (its place here taken already); null when
  // no thread could take it. Its ticket may abandon it (AbandonStatement).
  [[nodiscard]] std::shared_ptr<core::WorkerPool::Ticket> StartStatement(std::function<void()> job);
  // Leaves a statement stuck in a driver call to end on its own (counted), or
  // takes it out when it has not begun.
  void AbandonStatement(const std::shared_ptr<core::WorkerPool::Ticket>& ticket) const;

  Breaker& breaker() { return breaker_; }
  // A login refused at once by the open breaker, counted.
  core::Error FailFast() const;
  // A request refused for want of room here, counted.
  core::Error Refuse(Refusal refusal, std::string detail) const;

 private:
  void GiveStatementPlace();

  const std::shared_ptr<Shared> shared_;
  const std::string name_;
  Breaker breaker_;
  const std::shared_ptr<core::WorkerPool::Lane> logins_;  // none once the pools are going
  const std::shared_ptr<core::WorkerPool::Lane> cancels_;
  std::atomic<int> waiting_{0};

  // Statement places, handed out in the order asked.
  struct PlaceWaiter;
  std::mutex places_mu_;
  int statements_ = 0;
  std::list<PlaceWaiter*> place_waiters_;
};

struct DestinationStats {
  std::int64_t known = 0;
  std::int64_t breakers_open = 0;
  std::array<std::uint64_t, kRefusals> refused{};
  std::uint64_t logins_failed_fast = 0;  // refused by an open breaker
  std::int64_t abandoned_statements = 0;  // driver calls of statements left to end on their own, now
  std::uint64_t statements_abandoned_total = 0;
};

class Destinations {
 public:
  Destinations(ThreadBudgets budgets, DestinationLimits limits);
  ~Destinations();
  Destinations(const Destinations&) = delete;
  Destinations& operator=(const Destinations&) = delete;

  std::shared_ptr<Destination> Get(const std::string& name);
  // Forgets the hosts nothing holds.
  void Sweep();
  DestinationStats Stats() const;

 private:
  std::shared_ptr<Destination::Shared> shared_;
  // The pools go with this object: Shared keeps only what outlives them.
  std::unique_ptr<core::WorkerPool> logins_;
  std::unique_ptr<core::WorkerPool> statements_;
  std::unique_ptr<core::WorkerPool> cancels_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Destination>, std::less<>> known_;
};

}  // namespace db
