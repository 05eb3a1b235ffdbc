#pragma once
// The databases of scripts/test-services, as the tests reach them: the
// PostgreSQL through psqlODBC and the MariaDB (in Oracle mode) through MariaDB
// Connector/ODBC, each with the ODBC template the service would use for
// Oracle. Absent when their ORACLE_TEST_* variables are not set; tests then
// skip.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/session_pool.hpp"
#include "wire/types.hpp"

namespace testsupport {

inline constexpr std::string_view kNoTestDatabase =
    "ORACLE_TEST_* variables not set: run scripts/test-services start and eval its env";

// The real ODBC drivers the db and read-path tests run on, one test database each.
enum class Driver { kPostgres, kMariaDb };
inline constexpr Driver kDrivers[] = {Driver::kPostgres, Driver::kMariaDb};

inline std::string_view DriverName(Driver driver) { return driver == Driver::kPostgres ? "psqlODBC" : "MariaDB"; }
inline void PrintTo(Driver driver, std::ostream* os) { *os << DriverName(driver); }
// Names test cases of a table of drivers after the driver.
inline std::string DriverCaseName(const ::testing::TestParamInfo<Driver>& info) {
  return std::string(DriverName(info.param));
}

inline std::string NoTestDatabase(Driver driver) {
  return fmt::format("ORACLE_TEST_{}* variables not set: run scripts/test-services start and eval its env",
                     driver == Driver::kPostgres ? "PG_" : "MARIADB_");
}

struct TestDatabase {
  Driver driver = Driver::kPostgres;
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

inline std::optional<TestDatabase> TestDatabaseFromEnvironment(Driver driver = Driver::kPostgres) {
  const std::string prefix = driver == Driver::kPostgres ? "ORACLE_TEST_PG_" : "ORACLE_TEST_MARIADB_";
  // The PostgreSQL's template and setup statement came first, without a prefix of their own.
  const std::string settings_prefix = driver == Driver::kPostgres ? "ORACLE_TEST_" : prefix;
  const std::string names[] = {prefix + "HOST",
                               prefix + "PORT",
                               prefix + "USER",
                               prefix + "PASSWORD",
                               prefix + "DATABASE",
                               settings_prefix + "ODBC_CONNECTION",
                               settings_prefix + "SESSION_STATEMENT"};
  std::string values[std::size(names)];
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const char* value = std::getenv(names[i].c_str());
    if (!value) return std::nullopt;
    values[i] = value;
  }
  return TestDatabase{driver, values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
}

}  // namespace testsupport
