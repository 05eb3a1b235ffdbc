#include "db/driver_checks.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "core/result.hpp"

namespace db {
namespace {

// Rows of a block in the check: enough blocks, and rows past the first of
// each, among any driver's few dozen types.
constexpr SQLULEN kCheckBlockRows = 4;
// Room for any type name read whole. The check's cells hold the names whole
// too: cutting a value into a cell of a block makes MariaDB Connector/ODBC
// 3.1 read past the end of its own buffers. The reader checks cut cells as it
// reads them.
constexpr SQLLEN kTypeNameUnits = 256;

using Text = std::vector<SQLWCHAR>;

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<detail::DriverRecord>, std::less<>> records;
  std::vector<std::string> distrusted;
  std::function<void(const core::Context&, const DriverFallback&)> listener;
};

Registry& Drivers() {
  static Registry* registry = new Registry();  // used by sessions closing at exit
  return *registry;
}

std::string InfoText(SQLHDBC connection, SQLUSMALLINT item) {
  SQLWCHAR text[128] = {};
  SQLSMALLINT bytes = 0;
  if (!SQL_SUCCEEDED(SQLGetInfoW(connection, item, text, sizeof(text), &bytes))) return "?";
  return odbc::Narrow(
      text, std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(bytes, 0)) / sizeof(SQLWCHAR),
                                  std::size(text) - 1));
}

bool ClaimsBlockRereads(SQLHDBC connection) {
  SQLUINTEGER extensions = 0;
  return SQL_SUCCEEDED(SQLGetInfo(connection, SQL_GETDATA_EXTENSIONS, &extensions, sizeof(extensions), nullptr)) &&
         (extensions & SQL_GD_BLOCK) && (extensions & SQL_GD_BOUND);
}

// A statement of its own on the connection, listing the driver's types.
core::Result<odbc::Owned<SQL_HANDLE_STMT>> ListTypes(SQLHDBC connection, SQLULEN block_rows, SQLULEN* fetched,
                                                     SQLUSMALLINT* statuses) {
  SQLHSTMT handle = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &handle))) {
    return odbc::Diagnose(SQL_HANDLE_DBC, connection, "allocate statement");
  }
  odbc::Owned<SQL_HANDLE_STMT> stmt(handle);
  if (block_rows > 1 &&
      (!SQL_SUCCEEDED(SQLSetStmtAttr(handle, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(block_rows), 0)) ||
       !SQL_SUCCEEDED(SQLSetStmtAttr(handle, SQL_ATTR_ROWS_FETCHED_PTR, fetched, 0)) ||
       !SQL_SUCCEEDED(SQLSetStmtAttr(handle, SQL_ATTR_ROW_STATUS_PTR, statuses, 0)))) {
    return odbc::Diagnose(SQL_HANDLE_STMT, handle, "set the row array");
  }
  if (!SQL_SUCCEEDED(SQLGetTypeInfoW(handle, SQL_ALL_TYPES)))
    return odbc::Diagnose(SQL_HANDLE_STMT, handle, "list types");
  return stmt;
}

// The type name of the current row, read whole with SQLGetData.
core::Result<Text> TypeName(SQLHSTMT stmt) {
  SQLWCHAR name[kTypeNameUnits + 1] = {};
  SQLLEN indicator = 0;
  const SQLRETURN rc = SQLGetData(stmt, 1, SQL_C_WCHAR, name, sizeof(name), &indicator);
  if (rc == SQL_NO_DATA) return core::NewError("the driver had no type name to give (SQL_NO_DATA)");
  if (!SQL_SUCCEEDED(rc)) return odbc::Diagnose(SQL_HANDLE_STMT, stmt, "read a type name");
  if (indicator < 0 || indicator > kTypeNameUnits * SQLLEN{sizeof(SQLWCHAR)}) {
    return core::Errorf("a type name of length {} bytes", indicator);
  }
  return Text(name, name + indicator / SQLLEN{sizeof(SQLWCHAR)});
}

core::Result<std::vector<Text>> TypeNamesRowByRow(SQLHDBC connection) {
  auto stmt = ListTypes(connection, 1, nullptr, nullptr);
  if (!stmt) return stmt.error();
  std::vector<Text> names;
  SQLRETURN rc;
  while (SQL_SUCCEEDED(rc = SQLFetch(stmt->get()))) {
    auto name = TypeName(stmt->get());
    if (!name) return name.error();
    names.push_back(std::move(*name));
  }
  if (rc != SQL_NO_DATA) return odbc::Diagnose(SQL_HANDLE_STMT, stmt->get(), "fetch a type");
  return names;
}

// What block reads of the type list got wrong, compared with `names`.
struct BlockReads {
  core::Error wrong;  // empty when they got everything right
};

// Fails when the driver could not be asked.
core::Result<BlockReads> CheckBlockReads(SQLHDBC connection, const std::vector<Text>& names) {
  SQLULEN fetched = 0;
  SQLUSMALLINT statuses[kCheckBlockRows] = {};
  auto stmt = ListTypes(connection, kCheckBlockRows, &fetched, statuses);
  if (!stmt) return stmt.error();
  const auto wrong = [](core::Error err) { return BlockReads{std::move(err)}; };
  const SQLHSTMT h = stmt->get();
  SQLWCHAR cells[kCheckBlockRows][kTypeNameUnits + 1] = {};
  SQLLEN indicators[kCheckBlockRows] = {};
  if (!SQL_SUCCEEDED(SQLBindCol(h, 1, SQL_C_WCHAR, cells, sizeof(cells[0]), indicators))) {
    return odbc::Diagnose(SQL_HANDLE_STMT, h, "bind column");
  }
  std::size_t read = 0;
  for (SQLRETURN rc; (rc = SQLFetch(h)) != SQL_NO_DATA;) {
    if (!SQL_SUCCEEDED(rc)) {
      return wrong(core::Wrap("a block of types failed", odbc::Diagnose(SQL_HANDLE_STMT, h, "fetch")));
    }
    if (fetched == 0 || fetched > kCheckBlockRows) {
      return wrong(core::Errorf("a block of at most {} rows came with {}", kCheckBlockRows, fetched));
    }
    for (SQLULEN row = 0; row < fetched; ++row, ++read) {
      if (statuses[row] != SQL_ROW_SUCCESS && statuses[row] != SQL_ROW_SUCCESS_WITH_INFO) {
        return wrong(core::Errorf("row {} of a block has the status {}", row + 1, statuses[row]));
      }
      if (read >= names.size()) return wrong(core::Errorf("blocks hold more types than the {} listed", names.size()));
      const Text& want = names[read];
      const SQLLEN want_bytes = static_cast<SQLLEN>(want.size() * sizeof(SQLWCHAR));
      if (indicators[row] != want_bytes) {
        return wrong(
            core::Errorf("a cell of a block gives the length {} bytes for a value of {}", indicators[row], want_bytes));
      }
      if (!std::equal(want.begin(), want.end(), cells[row]) || cells[row][want.size()] != 0) {
        return wrong(core::Errorf("a cell of row {} of a block holds another value than the row's", row + 1));
      }
      if (!SQL_SUCCEEDED(SQLSetPos(h, static_cast<SQLSETPOSIROW>(row + 1), SQL_POSITION, SQL_LOCK_NO_CHANGE))) {
        return wrong(
            core::Wrap("positioning on a row of a block failed", odbc::Diagnose(SQL_HANDLE_STMT, h, "position")));
      }
      auto again = TypeName(h);
      if (!again) return wrong(core::Wrap("reading a value of a block again failed", again.error()));
      if (*again != want) {
        return wrong(core::Errorf("reading row {} of a block again gave another row's value", row + 1));
      }
    }
  }
  if (read != names.size()) return wrong(core::Errorf("blocks held {} of the {} types listed", read, names.size()));
  return BlockReads{};
}

void Report(const core::Context& ctx, DriverFallback fallback) {
  Registry& registry = Drivers();
  std::function<void(const core::Context&, const DriverFallback&)> listener;
  {
    std::lock_guard lock(registry.mu);
    registry.distrusted.push_back(fallback.driver);
    listener = registry.listener;
  }
  if (listener) listener(ctx, fallback);
}

}  // namespace

void OnDriverFallback(std::function<void(const core::Context&, const DriverFallback&)> listener) {
  Registry& registry = Drivers();
  std::lock_guard lock(registry.mu);
  registry.listener = std::move(listener);
}

std::vector<std::string> DriversReadRowByRow() {
  Registry& registry = Drivers();
  std::lock_guard lock(registry.mu);
  return registry.distrusted;
}

namespace detail {

DriverRecord& DriverRecord::Of(SQLHDBC connection) {
  const std::string name = InfoText(connection, SQL_DRIVER_NAME) + " " + InfoText(connection, SQL_DRIVER_VER);
  DriverRecord* record;
  {
    Registry& registry = Drivers();
    std::lock_guard lock(registry.mu);
    auto& slot = registry.records[name];
    if (!slot) slot = std::make_unique<DriverRecord>(name);
    record = slot.get();
  }
  record->CheckClaim(connection);
  return *record;
}

void DriverRecord::CheckClaim(SQLHDBC connection) {
  if (standing_.load(std::memory_order_acquire) != Standing::kUnchecked) return;
  // A login that finds a check under way does not wait for it (the check's
  // server may hang): its rows come one at a time.
  std::unique_lock lock(checking_, std::try_to_lock);
  if (!lock.owns_lock() || standing_.load(std::memory_order_acquire) != Standing::kUnchecked) return;
  if (!ClaimsBlockRereads(connection)) {
    standing_.store(Standing::kNotClaimed, std::memory_order_release);
    return;
  }
  // A check the driver could not answer (a lost connection, say) finds
  // nothing: rows come one at a time until a later login checks again.
  auto names = TypeNamesRowByRow(connection);
  if (!names) return;
  auto block_reads = CheckBlockReads(connection, *names);
  if (!block_reads) return;
  if (block_reads->wrong) {
    return Distrust(core::Context::Background(), core::Wrap("the check of its block reads failed", block_reads->wrong));
  }
  standing_.store(Standing::kTrusted, std::memory_order_release);
}

void DriverRecord::Distrust(const core::Context& ctx, const core::Error& reason) {
  if (standing_.exchange(Standing::kDistrusted, std::memory_order_acq_rel) == Standing::kDistrusted) return;
  Report(ctx, {name_, reason});
}

}  // namespace detail
}  // namespace db
