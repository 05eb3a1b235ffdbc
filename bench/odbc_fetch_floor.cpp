// The driver's own speed for a statement: every column bound as narrow text in
// row arrays, rows fetched and dropped. Nothing of the connector runs here, so
// its time is the floor that a load of the same rows cannot go under.
//
//   odbc_fetch_floor '<ODBC connection string>' '<statement>'
//
// Prints "<seconds> <rows>".
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr SQLULEN kRowsPerFetch = 512;
constexpr SQLLEN kCellBytes = 256;

[[noreturn]] void Fail(const char* what, SQLSMALLINT handle_type, SQLHANDLE handle) {
  SQLCHAR state[6] = {}, message[1024] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  SQLGetDiagRec(handle_type, handle, 1, state, &native, message, sizeof(message), &length);
  std::fprintf(stderr, "%s failed: %s %s\n", what, state, message);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <ODBC connection string> <statement>\n", argv[0]);
    return 2;
  }
  SQLHENV env = nullptr;
  SQLHDBC dbc = nullptr;
  SQLHSTMT stmt = nullptr;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(argv[1]), SQL_NTS, nullptr, 0,
                                      nullptr, SQL_DRIVER_NOPROMPT))) {
    Fail("connect", SQL_HANDLE_DBC, dbc);
  }
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);

  const auto start = std::chrono::steady_clock::now();
  if (!SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(argv[2]), SQL_NTS))) {
    Fail("execute", SQL_HANDLE_STMT, stmt);
  }
  SQLSMALLINT columns = 0;
  SQLNumResultCols(stmt, &columns);
  std::vector<std::vector<char>> cells(static_cast<std::size_t>(columns), std::vector<char>(kCellBytes * kRowsPerFetch));
  std::vector<std::vector<SQLLEN>> indicators(static_cast<std::size_t>(columns), std::vector<SQLLEN>(kRowsPerFetch));
  SQLULEN fetched = 0;
  SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kRowsPerFetch), 0);
  SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
  for (SQLSMALLINT i = 0; i < columns; ++i) {
    const auto column = static_cast<std::size_t>(i);
    SQLBindCol(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, cells[column].data(), kCellBytes,
               indicators[column].data());
  }
  unsigned long long rows = 0;
  for (SQLRETURN rc; (rc = SQLFetch(stmt)) != SQL_NO_DATA;) {
    if (!SQL_SUCCEEDED(rc)) Fail("fetch", SQL_HANDLE_STMT, stmt);
    rows += fetched;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  std::printf("%.3f %llu\n", took.count(), rows);
  return 0;
}
