#include "db/statement.hpp"

#include "db/destination.hpp"

namespace db::detail {

core::Result<Statement> Statement::Allocate(const Lease& lease) {
  auto shared = std::make_shared<Shared>(lease.connection(), lease.Host());
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, lease.get(), &shared->handle))) {
    return odbc::Diagnose(SQL_HANDLE_DBC, lease.get(), "allocate statement");
  }
  return Statement(std::move(shared));
}

Statement::Shared::~Shared() {
  if (handle != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, handle);
}

Statement::~Statement() {
  if (!shared_) return;  // moved from
  on_done_.Release();
}

void Statement::CancelWhenDone(const core::Context& ctx) {
  on_done_ = ctx.OnDone([shared = shared_] {
    shared->cancelled = true;
    // SQLCancel may wait on the network (psqlODBC sends the server a cancel
    // request over a new connection, which a silent host never answers): the
    // thread that ends the context, a timer or an I/O thread, must not wait
    // with it. A cancel no thread can take is left out: the statement ends
    // on its own and its session is not reused.
    auto cancel = [shared] { SQLCancel(shared->handle); };
    if (!shared->host) return cancel();
    static_cast<void>(shared->host->StartCancel(std::move(cancel)));
  });
}

}  // namespace db::detail
