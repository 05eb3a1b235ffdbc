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
#include "core/worker_pool.hpp"
#include "db/session_pool.hpp"
#include "oracle/running_tasks.hpp"
#include "wire/types.hpp"

namespace oracle {

using FieldValues = std::vector<wire::FieldValue>;

// The plain error of a connection attempt that did not end in time.
const core::Error& ErrConnectTimeout();

// Where Connect takes sessions from: the pool, or new ones of the handle's own.
enum class SessionReuse { kPooled, kAfresh };

class pluginService {
 public:
  explicit pluginService(std::shared_ptr<const db::SessionPool> sessions,
                         std::chrono::nanoseconds connect_limit = std::chrono::seconds(20));

  // Closes the handle; an absent handle succeeds at once.
  core::Error CloseConnect(const std::optional<db::Handle>& handle) const;

  // Opens and verifies a handle within the connect limit. The attempt runs in
  // a task of its own and is not cancelled when this stops waiting. kAfresh
  // logs in for this handle alone, whatever sessions the pool holds.
  core::Result<db::Handle> Connect(const core::Context& ctx, const FieldValues& connect_fields,
                                   SessionReuse reuse = SessionReuse::kPooled) const;

  wire::ColumnType DetectBaseType(std::string_view type_name) const;
  bool ExcludeType(std::string_view type_name) const;

  // oracle://login:password@host:port/database with login, password and database escaped.
  std::string GetDSN(const FieldValues& connect_fields) const;

  // The "sql" query field, trimmed, without the semicolons at its end.
  std::string PrepareSql(const FieldValues& query_fields) const;

  // "(<statement>) t ".
  std::string Subquery(std::string_view statement) const;

 private:
  std::shared_ptr<const db::SessionPool> sessions_;
  std::chrono::nanoseconds connect_limit_;
  // Every request waits for one attempt at a time, and an attempt it gave up
  // on ends with the driver's own time limits: room for both. At the end
  // attempts_ waits for the attempts; the pool then gives their threads a
  // moment to end.
  core::WorkerPool attempt_threads_{256, std::chrono::seconds(1)};
  RunningTasks attempts_{"connect attempts"};  // last, so that it waits first
};

// The value of the first field named exactly `name`; empty when there is none.
std::string FieldValueOf(const FieldValues& fields, std::string_view name);

}  // namespace oracle
