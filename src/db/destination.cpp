#include "db/destination.hpp"

#include <condition_variable>
#include <utility>

#include <fmt/format.h>

namespace db {

namespace {

// How long a cancel may take before its thread no longer counts: a cancel
// that opens a connection to a host gone silent may never return.
constexpr auto kCancelLimit = std::chrono::seconds(5);
// Threads of abandoned logins and cancels beyond their budgets; statements
// may have as many abandoned as they have threads.
constexpr int kMaxAbandonedLogins = 32;
constexpr int kMaxAbandonedCancels = 16;
// How long the end of the pools waits for the work in progress: a login to a
// host that answers ends well within it, even on a loaded machine, so that
// no login is left inside its driver as the process ends; one to a silent
// host is left to end on its own (at its time limit), as are statements and
// cancels stuck on a silent network.
constexpr auto kLoginsEndWait = std::chrono::seconds(5);
constexpr auto kPoolsEndWait = std::chrono::seconds(1);

}  // namespace

std::string_view RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::kWaiting: return "waiting";
    case Refusal::kStatements: return "statements";
    case Refusal::kThreads: return "threads";
  }
  return "unknown";
}

const core::Error& ErrLoginTimedOut() {
  static const core::Error err = core::NewError("db: the login timed out");
  return err;
}

std::string DestinationBusy::Text() const { return fmt::format("db: {} is busy: {}", destination, detail); }

std::string DestinationDown::Text() const {
  return fmt::format("db: logins to {} fail fast: its last login timed out or was refused", destination);
}

// What every host shares: its limits, the pools while they last, the counts.
struct Destination::Shared {
  explicit Shared(DestinationLimits limits) : limits(std::move(limits)) {}

  const DestinationLimits limits;
  std::mutex mu;
  const core::WorkerPool* logins = nullptr;  // none once the pools are going
  const core::WorkerPool* statements = nullptr;
  const core::WorkerPool* cancels = nullptr;

  std::array<std::atomic<std::uint64_t>, kRefusals> refused{};
  std::atomic<std::uint64_t> failed_fast{0};
  std::atomic<std::uint64_t> statements_abandoned{0};

  std::shared_ptr<core::WorkerPool::Lane> NewLane(const core::WorkerPool* Shared::*pool, int max_running) {
    std::lock_guard lock(mu);
    return this->*pool ? (this->*pool)->NewLane(max_running) : nullptr;
  }

  // Posts job to the pool in lane (the pool's own without one); a job that
  // runs longer than `limit` is abandoned. Null when refused.
  std::shared_ptr<core::WorkerPool::Ticket> Start(const core::WorkerPool* Shared::*pool,
                                                  const std::shared_ptr<core::WorkerPool::Lane>& lane,
                                                  std::function<void()> job,
                                                  std::optional<std::chrono::nanoseconds> limit) {
    struct Overdue {
      std::mutex mu;
      std::shared_ptr<core::WorkerPool::Ticket> ticket;
    };
    auto overdue = limit ? std::make_shared<Overdue>() : nullptr;
    auto run = [overdue, limit, job = std::move(job)] {
      core::Subscription watch;
      if (overdue) {
        watch = core::RunAt(core::Clock::now() + *limit, [overdue] {
          std::lock_guard lock(overdue->mu);
          if (overdue->ticket) core::WorkerPool::Abandon(overdue->ticket);
        });
      }
      job();
    };
    std::shared_ptr<core::WorkerPool::Ticket> ticket;
    {
      std::lock_guard lock(mu);
      if (!(this->*pool)) return nullptr;
      ticket = lane ? (this->*pool)->PostAbandonable(lane, std::move(run))
                    : (this->*pool)->PostAbandonable(std::move(run));
    }
    if (ticket && overdue) {
      std::lock_guard lock(overdue->mu);
      overdue->ticket = ticket;
    }
    return ticket;
  }
};

Destination::Destination(std::shared_ptr<Shared> shared, std::string name)
    : shared_(std::move(shared)),
      name_(std::move(name)),
      breaker_(shared_->limits.breaker),
      logins_(shared_->NewLane(&Shared::logins, shared_->limits.max_logins)),
      cancels_(shared_->NewLane(&Shared::cancels, 1)) {}

Destination::WaitingPlace::~WaitingPlace() {
  if (host_) host_->waiting_.fetch_sub(1);
}

core::Result<Destination::WaitingPlace> Destination::Wait(std::string_view what) {
  const int max = shared_->limits.max_waiting;
  if (waiting_.fetch_add(1) >= max && max > 0) {
    waiting_.fetch_sub(1);
    return Refuse(Refusal::kWaiting, fmt::format("{} requests wait there already, for a session, a login or a "
                                                 "statement place; refused waiting for {}",
                                                 max, what));
  }
  return WaitingPlace(shared_from_this());
}

struct Destination::PlaceWaiter {
  std::condition_variable granted_cv;
  bool granted = false;
};

core::Result<Destination::StatementPlace> Destination::TakeStatementPlace(const core::Context& ctx) {
  auto waiting = Wait("a statement place");
  if (!waiting) return waiting.error();
  const int max = shared_->limits.max_statements;
  // Registered before the lock is taken: the call comes at once when ctx has already ended.
  core::Subscription on_done = ctx.OnDone([this] {
    std::lock_guard wake(places_mu_);
    for (PlaceWaiter* waiter : place_waiters_) waiter->granted_cv.notify_all();
  });
  std::unique_lock lock(places_mu_);
  if (place_waiters_.empty() && (max <= 0 || statements_ < max)) {
    ++statements_;
    return StatementPlace(shared_from_this());
  }
  PlaceWaiter me;
  auto it = place_waiters_.insert(place_waiters_.end(), &me);
  const auto wait = shared_->limits.statement_wait;
  const auto until = core::Clock::now() + wait;
  const auto served = [&] { return me.granted || ctx.Done(); };
  const bool timed_out = wait.count() > 0 ? !me.granted_cv.wait_until(lock, until, served)
                                          : (me.granted_cv.wait(lock, served), false);
  if (me.granted) return StatementPlace(shared_from_this());
  place_waiters_.erase(it);
  lock.unlock();
  if (ctx.Done() || !timed_out) return ctx.Err();
  return Refuse(Refusal::kStatements,
                fmt::format("all of its {} statement places stayed taken for {} s", max,
                            std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
}

void Destination::GiveStatementPlace() {
  std::lock_guard lock(places_mu_);
  if (place_waiters_.empty()) {
    --statements_;
    return;
  }
  PlaceWaiter* next = place_waiters_.front();
  place_waiters_.pop_front();
  next->granted = true;
  next->granted_cv.notify_one();
}

Destination::StatementPlace::~StatementPlace() {
  if (host_) host_->GiveStatementPlace();
}

std::shared_ptr<core::WorkerPool::Ticket> Destination::StartLogin(std::function<void()> job) {
  if (!logins_) return nullptr;
  const auto limit = shared_->limits.breaker.trial_limit;
  return shared_->Start(&Shared::logins, logins_, std::move(job),
                        limit.count() > 0 ? std::optional(limit) : std::nullopt);
}

bool Destination::StartCancel(std::function<void()> job) {
  return cancels_ && shared_->Start(&Shared::cancels, cancels_, std::move(job), kCancelLimit) != nullptr;
}

std::shared_ptr<core::WorkerPool::Ticket> Destination::StartStatement(std::function<void()> job) {
  return shared_->Start(&Shared::statements, nullptr, std::move(job), std::nullopt);
}

void Destination::AbandonStatement(const std::shared_ptr<core::WorkerPool::Ticket>& ticket) const {
  if (core::WorkerPool::Abandon(ticket)) shared_->statements_abandoned.fetch_add(1);
}

core::Error Destination::FailFast() const {
  shared_->failed_fast.fetch_add(1);
  return core::Error(std::make_shared<DestinationDown>(name_));
}

core::Error Destination::Refuse(Refusal refusal, std::string detail) const {
  shared_->refused[static_cast<std::size_t>(refusal)].fetch_add(1);
  return core::Error(std::make_shared<DestinationBusy>(name_, refusal, std::move(detail)));
}

Destinations::Destinations(ThreadBudgets budgets, DestinationLimits limits)
    : shared_(std::make_shared<Destination::Shared>(std::move(limits))),
      logins_(std::make_unique<core::WorkerPool>(core::WorkerPoolLimits{
          .threads = budgets.login_threads, .max_abandoned = kMaxAbandonedLogins, .end_wait = kLoginsEndWait})),
      statements_(std::make_unique<core::WorkerPool>(core::WorkerPoolLimits{.threads = budgets.statement_threads,
                                                                             .max_abandoned = budgets.statement_threads,
                                                                             .end_wait = kPoolsEndWait})),
      cancels_(std::make_unique<core::WorkerPool>(core::WorkerPoolLimits{
          .threads = budgets.cancel_threads, .max_abandoned = kMaxAbandonedCancels, .end_wait = kPoolsEndWait})) {
  shared_->logins = logins_.get();
  shared_->statements = statements_.get();
  shared_->cancels = cancels_.get();
}

Destinations::~Destinations() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->logins = nullptr;
    shared_->statements = nullptr;
    shared_->cancels = nullptr;
  }
  statements_.reset();
  logins_.reset();
  cancels_.reset();
}

std::shared_ptr<Destination> Destinations::Get(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& known = known_[name];
  if (!known) known = std::make_shared<Destination>(shared_, name);
  return known;
}


void Destinations::Sweep() {
  std::lock_guard lock(mu_);
  // A host whose breaker is open is kept: forgetting it would forget that it is dead.
  std::erase_if(known_, [](const auto& entry) { return entry.second.use_count() == 1 && !entry.second->breaker().Open(); });
}

DestinationStats Destinations::Stats() const {
  DestinationStats stats;
  {
    std::lock_guard lock(mu_);
    stats.known = static_cast<std::int64_t>(known_.size());
    for (const auto& [name, host] : known_) stats.breakers_open += host->breaker().Open() ? 1 : 0;
  }
  for (std::size_t i = 0; i < kRefusals; ++i) stats.refused[i] = shared_->refused[i].load();
  stats.logins_failed_fast = shared_->failed_fast.load();
  stats.abandoned_statements = statements_->Abandoned();
  stats.statements_abandoned_total = shared_->statements_abandoned.load();
  return stats;
}

}  // namespace db
