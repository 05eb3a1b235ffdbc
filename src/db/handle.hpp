#pragma once
// A database handle: the connection string turned into ODBC terms and the
// connections opened with it. Opening connects nothing; the first Ping or
// Query does. Statements that run at the same time get a connection each.
// Copies share the connections (the handle is a reference).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/result.hpp"
#include "db/rows.hpp"

namespace db {

namespace detail {
class Pool;
}

// How sessions are opened.
struct SessionSettings {
  // The ODBC connection string with {host}, {port}, {database}, {login} and
  // {password} (the setting database.odbc_connection).
  std::string odbc_template;
  // Run once by every new session right after login, before anything else
  // (the setting database.session_statement); empty: none.
  std::string setup_statement;
};

class Handle {
 public:
  // url: "oracle://login:password@host:port/database". Fails when the url or
  // the template cannot be used.
  static core::Result<Handle> Open(std::string_view url, const SessionSettings& settings);

  // Connects if no connection is idle and makes a round trip (SELECT 1 FROM
  // DUAL). Wrong credentials, an unreachable server or a failing setup
  // statement fail here.
  core::Error Ping(const core::Context& ctx) const;

  // Runs sql with `args` bound to its '?' placeholders in order. When ctx
  // ends while the statement runs or its rows are read, the statement is
  // cancelled and the call (or Rows::Next) returns ctx's error.
  core::Result<Rows> Query(const core::Context& ctx, std::string_view sql,
                           std::span<const std::int64_t> args = {}) const;

  // Disconnects; a connection still held by a Rows closes with it. Queries
  // fail afterwards.
  core::Error Close() const;

 private:
  explicit Handle(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace db
