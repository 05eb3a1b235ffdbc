#pragma once
// What each ODBC driver's claims were found worth. Rows come in blocks only
// from a driver that can read a bound column again at a chosen row of a
// block (SQLSetPos, then SQLGetData): a value longer than its cell is read
// that way. A driver that says so (SQL_GETDATA_EXTENSIONS with SQL_GD_BLOCK
// and SQL_GD_BOUND) may still be wrong: MariaDB Connector/ODBC 3.1 says so,
// reads the block's first row whatever the row chosen, loses the rows after
// it and reports wrong lengths for cut cells. So the claim is checked before
// any caller's rows are read that way, and again as rows are read (rows.cpp).
// A driver that fails a check is read one row at a time from then on, in the
// whole process, and the failure is reported once per driver.
//
// The check before use runs once per driver, at the first login with it, on
// a result the driver makes itself (SQLGetTypeInfo: no SQL of any dialect,
// nothing changed on the server): read in blocks of a few rows, every type
// name read again at its row, compared with the same list read one row at a
// time.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "db/odbc.hpp"

namespace db {

// A driver found to break its claim, and how.
struct DriverFallback {
  std::string driver;  // SQL_DRIVER_NAME and SQL_DRIVER_VER: "libmaodbc.so 03.01.0015"
  core::Error reason;
};

// Called once per driver when it fails a check, on the thread that found it,
// with the context of the statement that found it (the background context for
// the check at login). Replaces the listener before; set it at start-up.
void OnDriverFallback(std::function<void(const core::Context&, const DriverFallback&)> listener);

// The drivers read one row at a time because they failed a check, in the
// order they failed.
std::vector<std::string> DriversReadRowByRow();

namespace detail {

// One driver's standing, shared by every session logged in with it; lives as
// long as the process.
class DriverRecord {
 public:
  explicit DriverRecord(std::string name) : name_(std::move(name)) {}
  DriverRecord(const DriverRecord&) = delete;
  DriverRecord& operator=(const DriverRecord&) = delete;

  // The record of the driver of a logged-in connection. The first login with
  // a driver that claims block re-reads checks the claim on its connection,
  // before the connection runs anything else; logins with it meanwhile do not
  // wait, and read their rows one at a time.
  static DriverRecord& Of(SQLHDBC connection);

  const std::string& name() const { return name_; }
  // Whether rows may come in blocks: the driver claims block re-reads and
  // has passed every check so far.
  bool RereadsBoundCells() const { return standing_.load(std::memory_order_acquire) == Standing::kTrusted; }
  // Rows of this driver come one at a time from now on; `reason` is reported
  // when this is the driver's first failure.
  void Distrust(const core::Context& ctx, const core::Error& reason);

 private:
  enum class Standing { kUnchecked, kTrusted, kNotClaimed, kDistrusted };

  void CheckClaim(SQLHDBC connection);

  const std::string name_;
  std::atomic<Standing> standing_{Standing::kUnchecked};
  std::mutex checking_;  // one check at a time
};

}  // namespace detail
}  // namespace db
