#pragma once
// A statement handle that a context can cancel while another thread runs it.

#include <atomic>
#include <memory>
#include <mutex>

#include "core/context.hpp"
#include "core/result.hpp"
#include "db/odbc.hpp"

namespace db::detail {

class Statement {
 public:
  static core::Result<Statement> Allocate(SQLHDBC connection);

  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = delete;
  // Frees the handle at once: Oracle keeps a server cursor while it lives.
  ~Statement();

  SQLHSTMT get() const { return shared_->handle; }

  // From now on the end of ctx calls SQLCancel on the handle, whatever the
  // owning thread is doing with it; a handle that is freed is not touched.
  void CancelWhenDone(const core::Context& ctx);

  // From now on the end of the context cancels nothing; waits while that
  // end is being handled on another thread. Whether a cancel was sent is
  // then settled (see Cancelled).
  void StopCancelling() { on_done_.Release(); }

  // Whether a cancel was sent: the session's state is then unknown, and the
  // server may still act on the cancel (psqlODBC's arrives asynchronously),
  // so the session must not serve another statement. Final after
  // StopCancelling.
  bool Cancelled() const { return shared_->cancelled; }

 private:
  struct Shared {
    std::mutex mu;  // held while cancelling and while freeing
    SQLHSTMT handle = SQL_NULL_HSTMT;
    std::atomic<bool> cancelled{false};
  };
  explicit Statement(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
  core::Subscription on_done_;
};

}  // namespace db::detail
