#include "db/statement.hpp"

#include <thread>

namespace db::detail {

core::Result<Statement> Statement::Allocate(SQLHDBC connection) {
  auto shared = std::make_shared<Shared>();
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &shared->handle))) {
    return odbc::Diagnose(SQL_HANDLE_DBC, connection, "allocate statement");
  }
  return Statement(std::move(shared));
}

Statement::~Statement() {
  if (!shared_) return;  // moved from
  on_done_.Release();
  SQLHSTMT handle = SQL_NULL_HSTMT;
  {
    std::lock_guard lock(shared_->mu);
    handle = std::exchange(shared_->handle, nullptr);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, handle);
}

void Statement::CancelWhenDone(const core::Context& ctx) {
  on_done_ = ctx.OnDone([shared = shared_] {
    shared->cancelled = true;
    // SQLCancel may wait on the network (psqlODBC sends the server a cancel
    // request over a new connection): the thread that ends the context, a
    // timer or an I/O thread, must not wait with it.
    std::thread([shared] {
      std::lock_guard lock(shared->mu);
      if (shared->handle != SQL_NULL_HSTMT) SQLCancel(shared->handle);
    }).detach();
  });
}

}  // namespace db::detail
