#pragma once
// pluginService: the one place where the Oracle source touches the database
// client. It turns a request's connection fields into a connection string,
// opens and verifies a handle within a fixed time, closes handles, and holds
// the Oracle knowledge the operations share (the statement taken from the
// query fields, the sub-query form, excluded and base types).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "db/session_pool.hpp"
#include "wire/types.hpp"

namespace oracle {

using FieldValues = std::vector<wire::FieldValue>;

// The plain error of a connection attempt that did not end in time.
const core::Error& ErrConnectTimeout();

// Whether a request failed at the database it names rather than in this
// service: the database or its driver reported the failure (an ORA- error, a
// refused login, a lost session), the host did not answer within the connect
// limit, is failed fast after timing out, or had no room left. A driver that
// is not installed or a driver manager's own failure (SQLSTATE class IM) is
// this service's configuration, not the customer's database.
bool FailedAtTheDatabase(const core::Error& err);

// Where Connect takes sessions from: the pool, or new ones of the handle's own.
enum class SessionReuse { kPooled, kAfresh };

class pluginService {
 public:
  // connect_limit: how long Connect waits for a session; zero or less: as
  // long as its context allows.
  explicit pluginService(std::shared_ptr<const db::SessionPool> sessions,
                         std::chrono::nanoseconds connect_limit = std::chrono::seconds(20));

  // Closes the handle; an absent handle succeeds at once.
  core::Error CloseConnect(const std::optional<db::Handle>& handle) const;

  // Opens and verifies a handle within the connect limit, or until ctx ends.
  // Logins run on the session pool's threads: a session logged in after
  // this stopped waiting serves the next statement of its settings (kPooled)
  // or is closed (kAfresh, which logs in for this handle alone, whatever
  // sessions the pool holds).
  core::Result<db::Handle> Connect(const core::Context& ctx, const FieldValues& connect_fields,
                                   SessionReuse reuse = SessionReuse::kPooled) const;

  // One more session for the handle, for a statement that runs beside the
  // first (see db::Handle::Reserve), within the connect limit; fails as Connect does.
  core::Error Reserve(const core::Context& ctx, const db::Handle& handle) const;

  wire::ColumnType DetectBaseType(std::string_view type_name) const;
  bool ExcludeType(std::string_view type_name) const;

  // oracle://login:password@host:port/database with login, password and database escaped.
  std::string GetDSN(const FieldValues& connect_fields) const;

  // The "sql" query field, trimmed, without the semicolons at its end.
  std::string PrepareSql(const FieldValues& query_fields) const;

  // "(<statement>) t ".
  std::string Subquery(std::string_view statement) const;

 private:
  // Runs wait (a wait for sessions) within the connect limit; its error as the caller sees it.
  template <typename Wait>
  core::Error WithinConnectLimit(const core::Context& ctx, Wait wait) const;

  std::shared_ptr<const db::SessionPool> sessions_;
  std::chrono::nanoseconds connect_limit_;
};

// The value of the first field named exactly `name`; empty when there is none.
std::string FieldValueOf(const FieldValues& fields, std::string_view name);

}  // namespace oracle
