#include "db/pool.hpp"

namespace db::detail {
namespace {

core::Error RunSetup(SQLHDBC dbc, const std::string& setup_statement) {
  SQLHSTMT handle = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &handle))) {
    return odbc::Diagnose(SQL_HANDLE_DBC, dbc, "allocate the session's setup statement");
  }
  odbc::Owned<SQL_HANDLE_STMT> stmt(handle);
  std::vector<SQLWCHAR> text = odbc::Wide(setup_statement);
  const SQLRETURN rc = SQLExecDirectW(stmt.get(), text.data(), SQL_NTS);
  if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return {};
  return core::Wrap("db the session's setup statement failed", odbc::Diagnose(SQL_HANDLE_STMT, stmt.get(), "execute"));
}

}  // namespace

core::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& connection_string,
                                                           const std::string& setup_statement) {
  const SQLHENV env = odbc::Environment();
  if (env == SQL_NULL_HENV) return core::NewError("db connect failed: the ODBC environment cannot be set up");
  SQLHDBC handle = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &handle))) {
    return odbc::Diagnose(SQL_HANDLE_ENV, env, "allocate connection");
  }
  odbc::Owned<SQL_HANDLE_DBC> dbc(handle);
  std::vector<SQLWCHAR> wide = odbc::Wide(connection_string);
  const SQLRETURN rc =
      SQLDriverConnectW(dbc.get(), nullptr, wide.data(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  std::fill(wide.begin(), wide.end(), 0);  // it holds the password
  if (!SQL_SUCCEEDED(rc)) return odbc::Diagnose(SQL_HANDLE_DBC, dbc.get(), "connect");
  std::unique_ptr<Connection> connection(new Connection(std::move(dbc)));
  if (!setup_statement.empty()) {
    if (core::Error err = RunSetup(connection->get(), setup_statement)) return err;
  }
  return connection;
}

core::Error Connection::Disconnect() {
  if (!std::exchange(connected_, false)) return {};
  if (SQL_SUCCEEDED(SQLDisconnect(dbc_.get()))) return {};
  return odbc::Diagnose(SQL_HANDLE_DBC, dbc_.get(), "disconnect");
}

Lease::~Lease() {
  if (!connection_) return;  // moved from
  if (reusable_) pool_->Return(std::move(connection_));
}

core::Result<Lease> Pool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return core::NewError("db: the handle is closed");
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(connection));
    }
  }
  auto connection = Connection::Open(connection_string_, setup_statement_);
  if (!connection) return connection.error();
  return Lease(shared_from_this(), std::move(*connection));
}

void Pool::Return(std::unique_ptr<Connection> connection) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    connection.reset();  // disconnects outside the lock
    return;
  }
  idle_.push_back(std::move(connection));
}

core::Error Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  core::Error first;
  for (auto& connection : idle) {
    if (auto err = connection->Disconnect(); err && !first) first = err;
  }
  return first;
}

}  // namespace db::detail
