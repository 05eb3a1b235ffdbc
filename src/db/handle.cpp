#include "db/handle.hpp"

#include <string>
#include <vector>

#include "db/connection_string.hpp"
#include "db/handle_state.hpp"
#include "db/reader.hpp"
#include "db/statement.hpp"

namespace db {
namespace {

// Integers go to the driver as decimal text: Oracle's driver refuses
// SQL_C_SBIGINT, and psqlODBC would cast a typed parameter ("$1::int8"),
// which PostgreSQL's "OFFSET ? ROWS" does not accept.
struct BoundIntegers {
  std::vector<std::string> texts;
  std::vector<SQLLEN> lengths;
};

core::Error BindIntegers(SQLHSTMT stmt, std::span<const std::int64_t> args, BoundIntegers& bound) {
  bound.texts.reserve(args.size());
  bound.lengths.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string& text = bound.texts.emplace_back(std::to_string(args[i]));
    SQLLEN& length = bound.lengths.emplace_back(SQL_NTS);
    if (!SQL_SUCCEEDED(SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                                        SQL_VARCHAR, text.size(), 0, text.data(), static_cast<SQLLEN>(text.size() + 1),
                                        &length))) {
      return odbc::Diagnose(SQL_HANDLE_STMT, stmt, "bind parameter");
    }
  }
  return {};
}

const core::Error& ErrHandleClosed() {
  static const core::Error err = core::NewError("db: the handle is closed");
  return err;
}

// A handle's own sessions: logged in for every statement that takes one,
// closed when it gives it back.
class OwnSource final : public detail::Source {
 public:
  OwnSource(std::string connection_string, SessionSettings settings)
      : connection_string_(std::move(connection_string)), settings_(std::move(settings)) {}

  core::Result<detail::Session> Take(const core::Context&) override {
    auto connection =
        detail::Connection::Open(connection_string_, settings_.setup_statement, settings_.connect_timeout);
    if (!connection) return connection.error();
    const auto now = std::chrono::steady_clock::now();
    return detail::Session{.connection = std::move(*connection), .opened = now, .idle_since = now};
  }
  void Give(detail::Session, detail::Outcome) override {}

 private:
  const std::string connection_string_;
  const SessionSettings settings_;
};

// Runs sql in the leased session. lost_reused: it failed because the
// connection of a session that had served before was lost.
core::Result<Rows> Execute(const core::Context& ctx, detail::Lease lease, std::string_view sql,
                           std::span<const std::int64_t> args, bool& lost_reused) {
  auto statement = detail::Statement::Allocate(lease.get());
  if (!statement) {
    lost_reused = lease.Discard(statement.error()) && !lease.Fresh();
    return statement.error();
  }
  const SQLHSTMT stmt = statement->get();
  BoundIntegers bound;
  if (auto err = BindIntegers(stmt, args, bound)) return err;
  statement->CancelWhenDone(ctx);
  if (ctx.Done()) {
    statement->StopCancelling();
    if (statement->Cancelled()) lease.Discard();
    return ctx.Err();
  }

  std::vector<SQLWCHAR> text = odbc::Wide(sql);
  const SQLRETURN rc = SQLExecDirectW(stmt, text.data(), SQL_NTS);
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    statement->StopCancelling();
    if (ctx.Done()) {
      lease.Discard();
      return ctx.Err();
    }
    core::Error err = odbc::Diagnose(SQL_HANDLE_STMT, stmt, "execute");
    lost_reused = lease.Discard(err) && !lease.Fresh();
    return err;
  }
  return detail::StartReading(ctx, std::move(lease), std::move(*statement));
}

// The session kept by the ping, taken out of the handle; the caller holds its lock.
std::optional<detail::Lease> TakeFirst(detail::HandleState& state) { return std::exchange(state.first, std::nullopt); }

}  // namespace

core::Result<Handle> Handle::Open(std::string_view url, const SessionSettings& settings) {
  auto parts = ParseConnectionUrl(url);
  if (!parts) return parts.error();
  auto connection_string = BuildOdbcConnectionString(settings.odbc_template, *parts);
  if (!connection_string) return connection_string.error();
  return Handle(std::make_shared<detail::HandleState>(
      std::make_shared<OwnSource>(std::move(*connection_string), settings)));
}

core::Error Handle::Ping(const core::Context& ctx) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return ErrHandleClosed();
    if (state_->first) return {};
  }
  auto lease = detail::Acquire(state_->source, ctx);
  if (!lease) return lease.error();
  std::unique_lock lock(state_->mu);
  if (state_->closed) return ErrHandleClosed();  // the lease goes back once the lock is let go
  if (!state_->first) state_->first.emplace(std::move(*lease));
  return {};
}

core::Result<Rows> Handle::Query(const core::Context& ctx, std::string_view sql,
                                 std::span<const std::int64_t> args) const {
  if (ctx.Done()) return ctx.Err();
  std::optional<detail::Lease> first;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return ErrHandleClosed();
    first = TakeFirst(*state_);
  }
  for (bool again = false;; again = true) {
    auto lease = first ? core::Result<detail::Lease>(std::move(*first)) : detail::Acquire(state_->source, ctx);
    first.reset();
    if (!lease) return lease.error();
    bool lost_reused = false;
    auto rows = Execute(ctx, std::move(*lease), sql, args, lost_reused);
    if (rows || !lost_reused || again) return rows;
  }
}

core::Error Handle::Close() const {
  std::optional<detail::Lease> first;  // given back once the lock is let go
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  first = TakeFirst(*state_);
  return {};
}

}  // namespace db
