#include "db/session_sources.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace db::detail {

PooledSource::PooledSource(std::shared_ptr<KeyPool> key, std::string connection_string)
    : key_(std::move(key)), connection_string_(std::move(connection_string)) {
  key_->handles.fetch_add(1);
}

PooledSource::~PooledSource() { key_->handles.fetch_sub(1); }

core::Result<Session> PooledSource::Take(const core::Context& ctx) { return key_->Take(ctx, connection_string_); }

void PooledSource::Give(Session session, Outcome outcome) {
  key_->Give(std::move(session), outcome, connection_string_);
}

core::Result<Session> AfreshSource::Take(const core::Context& ctx) {
  if (shared_->closed) return ErrPoolClosed();
  auto waiting = host_->Wait("a login");
  if (!waiting) return waiting.error();
  struct Attempt {
    std::mutex mu;
    std::condition_variable done;
    std::optional<core::Result<Session>> outcome;
    bool abandoned = false;
  };
  auto attempt = std::make_shared<Attempt>();
  auto ticket = host_->StartLogin([attempt, shared = shared_, host = host_, connection_string = connection_string_] {
    {
      std::lock_guard lock(attempt->mu);
      if (attempt->abandoned) return;  // its caller has gone: never begun
    }
    core::Result<Session> outcome = shared->LogIn(*host, connection_string);
    std::unique_lock lock(attempt->mu);
    if (attempt->abandoned) {
      lock.unlock();
      return;  // nobody takes it: the session closes here
    }
    attempt->outcome.emplace(std::move(outcome));
    attempt->done.notify_one();
  });
  if (!ticket) return host_->Refuse(Refusal::kThreads, "no login thread could start");
  core::Subscription on_done = ctx.OnDone([attempt] {
    std::lock_guard lock(attempt->mu);
    attempt->done.notify_all();
  });
  std::unique_lock lock(attempt->mu);
  attempt->done.wait(lock, [&] { return attempt->outcome || ctx.Done(); });
  if (attempt->outcome) return std::move(*attempt->outcome);
  attempt->abandoned = true;
  lock.unlock();
  core::WorkerPool::Abandon(ticket);  // taken out when it has not begun
  return ctx.Err();
}

}  // namespace db::detail
