#include "db/session.hpp"

#include <algorithm>
#include <vector>

#include "db/database_error.hpp"

namespace db::detail {
namespace {

// Runs a statement, reads its rows if it has any, and frees it; the
// statement's diagnostic when it fails.
core::Error Run(SQLHDBC dbc, const std::string& sql, std::string_view what) {
  SQLHSTMT handle = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &handle))) {
    return odbc::Diagnose(SQL_HANDLE_DBC, dbc, what);
  }
  odbc::Owned<SQL_HANDLE_STMT> stmt(handle);
  std::vector<SQLWCHAR> text = odbc::Wide(sql);
  SQLRETURN rc = SQLExecDirectW(stmt.get(), text.data(), SQL_NTS);
  if (rc == SQL_NO_DATA) return {};
  if (!SQL_SUCCEEDED(rc)) return odbc::Diagnose(SQL_HANDLE_STMT, stmt.get(), what);
  SQLSMALLINT columns = 0;
  if (!SQL_SUCCEEDED(SQLNumResultCols(stmt.get(), &columns))) return odbc::Diagnose(SQL_HANDLE_STMT, stmt.get(), what);
  if (columns == 0) return {};
  while (SQL_SUCCEEDED(rc = SQLFetch(stmt.get()))) {
  }
  if (rc == SQL_NO_DATA) return {};
  return odbc::Diagnose(SQL_HANDLE_STMT, stmt.get(), what);
}

}  // namespace

core::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& connection_string,
                                                           const std::string& setup_statement,
                                                           std::chrono::seconds login_timeout) {
  const SQLHENV env = odbc::Environment();
  if (env == SQL_NULL_HENV) return core::NewError("db connect failed: the ODBC environment cannot be set up");
  SQLHDBC handle = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &handle))) {
    return odbc::Diagnose(SQL_HANDLE_ENV, env, "allocate connection");
  }
  odbc::Owned<SQL_HANDLE_DBC> dbc(handle);
  if (login_timeout.count() > 0) {
    const auto seconds = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(login_timeout.count()));
    // The login: how long the driver waits for the server to answer it.
    if (!SQL_SUCCEEDED(SQLSetConnectAttr(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, seconds, 0))) {
      return odbc::Diagnose(SQL_HANDLE_DBC, dbc.get(), "set the login time limit");
    }
    // Any later request on the connection, where the driver has such a limit
    // (Oracle's does; psqlODBC has none, and says so without failing the login).
    SQLSetConnectAttr(dbc.get(), SQL_ATTR_CONNECTION_TIMEOUT, seconds, 0);
  }
  std::vector<SQLWCHAR> wide = odbc::Wide(connection_string);
  const SQLRETURN rc =
      SQLDriverConnectW(dbc.get(), nullptr, wide.data(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  std::fill(wide.begin(), wide.end(), 0);  // it holds the password
  if (!SQL_SUCCEEDED(rc)) return odbc::Diagnose(SQL_HANDLE_DBC, dbc.get(), "connect");
  DriverRecord& driver = DriverRecord::Of(dbc.get());
  std::unique_ptr<Connection> connection(new Connection(std::move(dbc), driver));
  if (!setup_statement.empty()) {
    if (core::Error err = Run(connection->get(), setup_statement, "run the session's setup statement")) {
      return core::Wrap("db the session's setup statement failed", err);
    }
  }
  return connection;
}

core::Error Connection::Disconnect() {
  if (!std::exchange(connected_, false)) return {};
  if (SQL_SUCCEEDED(SQLDisconnect(dbc_.get()))) return {};
  return odbc::Diagnose(SQL_HANDLE_DBC, dbc_.get(), "disconnect");
}

bool Connection::Works() { return !Run(get(), "SELECT 1 FROM DUAL", "check the session"); }

bool Connection::Lost() const {
  SQLUINTEGER dead = SQL_CD_FALSE;
  return SQL_SUCCEEDED(SQLGetConnectAttr(dbc_.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
         dead == SQL_CD_TRUE;
}

void Lease::Discard(const core::Error& failure) {
  if (outcome_ != Outcome::kReusable) return;
  const auto* database = core::As<DatabaseError>(failure);
  const bool lost = (database != nullptr && database->ConnectionLost()) || session_.connection->Lost();
  outcome_ = lost ? Outcome::kLost : Outcome::kFailed;
}

core::Result<Lease> Acquire(const std::shared_ptr<Source>& source, const core::Context& ctx) {
  auto session = source->Take(ctx);
  if (!session) return session.error();
  return Lease(source, std::move(*session));
}

}  // namespace db::detail
