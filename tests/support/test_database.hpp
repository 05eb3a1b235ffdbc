#pragma once
// The PostgreSQL of scripts/test-services, as the tests reach it: through
// psqlODBC with the ODBC template the service would use for Oracle. Absent
// when the ORACLE_TEST_* variables are not set; tests then skip.

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/session_pool.hpp"
#include "wire/types.hpp"

namespace testsupport {

inline constexpr std::string_view kNoTestDatabase =
    "ORACLE_TEST_* variables not set: run scripts/test-services start and eval its env";

struct TestDatabase {
  std::string host, port, user, password, database, odbc_template, session_statement;

  // How the service opens sessions on this database.
  db::SessionSettings Sessions() const { return {odbc_template, session_statement}; }
  std::shared_ptr<const db::SessionPool> Pool(db::PoolLimits limits = {}) const {
    return std::make_shared<const db::SessionPool>(Sessions(), limits);
  }

  // The connection string of the connection service.
  std::string Url(std::string_view login, std::string_view pass, std::string_view db) const {
    return fmt::format("oracle://{}:{}@{}:{}/{}", login, pass, host, port, db);
  }
  std::string Url() const { return Url(user, password, database); }

  // The connection form as a request carries it.
  std::vector<wire::FieldValue> ConnectFields() const {
    return {{"host", host}, {"port", port}, {"database", database}, {"login", user}, {"password", password}};
  }
};

inline std::optional<TestDatabase> TestDatabaseFromEnvironment() {
  const char* names[] = {"ORACLE_TEST_PG_HOST",     "ORACLE_TEST_PG_PORT",     "ORACLE_TEST_PG_USER",
                         "ORACLE_TEST_PG_PASSWORD", "ORACLE_TEST_PG_DATABASE", "ORACLE_TEST_ODBC_CONNECTION",
                         "ORACLE_TEST_SESSION_STATEMENT"};
  std::string values[std::size(names)];
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const char* value = std::getenv(names[i]);
    if (!value) return std::nullopt;
    values[i] = value;
  }
  return TestDatabase{values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
}

}  // namespace testsupport
