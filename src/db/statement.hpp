#pragma once
// A statement handle that a context can cancel while another thread runs it.

#include <atomic>
#include <memory>

#include "core/context.hpp"
#include "core/result.hpp"
#include "db/odbc.hpp"
#include "db/session.hpp"

namespace db::detail {

class Statement {
 public:
  static core::Result<Statement> Allocate(const Lease& lease);

  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = delete;
  // Frees the handle, at once unless a cancel of it is under way (then when
  // that returns): Oracle keeps a server cursor while it lives.
  ~Statement();

  SQLHSTMT get() const { return shared_->handle; }

  // From now on the end of ctx cancels the statement (SQLCancel), whatever
  // the owning thread is doing with it: on a cancel thread of its host, at
  // most one at a time per host, or, for a handle of its own, on the thread
  // that ends ctx.
  void CancelWhenDone(const core::Context& ctx);

  // From now on the end of the context cancels nothing. Whether a cancel was
  // asked for is then settled (see Cancelled).
  void StopCancelling() { on_done_.Release(); }

  // Whether a cancel was asked for: the session's state is then unknown, and
  // the server may still act on the cancel (psqlODBC's arrives
  // asynchronously, on a connection of its own), so the session must not
  // serve another statement. Final after StopCancelling.
  bool Cancelled() const { return shared_->cancelled; }

 private:
  // Owned by the statement and by a cancel under way; the last frees the
  // handle, then lets go of the connection it belongs to.
  struct Shared {
    Shared(std::shared_ptr<Connection> connection, std::shared_ptr<Destination> host)
        : connection(std::move(connection)), host(std::move(host)) {}
    ~Shared();
    const std::shared_ptr<Connection> connection;
    const std::shared_ptr<Destination> host;
    SQLHSTMT handle = SQL_NULL_HSTMT;
    std::atomic<bool> cancelled{false};
  };
  explicit Statement(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
  core::Subscription on_done_;
};

}  // namespace db::detail
