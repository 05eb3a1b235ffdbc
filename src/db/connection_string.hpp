#pragma once
// The connection string of the connection service,
// "oracle://login:password@host:port/database", and the ODBC connection
// string built from it through a template. Neither ever goes into an error
// text: both carry the password.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace db {

struct ConnectionParts {
  std::string login;     // percent-decoded
  std::string password;  // percent-decoded
  std::string host;      // an IPv6 address keeps its brackets: "[::1]"
  std::uint16_t port = 0;
  std::string database;  // percent-decoded

  // "host:port", the host in lower case: the database host the parts name.
  std::string HostPort() const;
};

// Fails for text that is no such URL (another scheme, no host, a port that is
// not a decimal number up to 65535, a bad percent escape, a query part).
// The login ends at the first ':' of what stands before the last '@', so a
// password may hold '@' and ':' unescaped.
core::Result<ConnectionParts> ParseConnectionUrl(std::string_view url);

// Replaces {host}, {port}, {database}, {login} and {password} in the template
// (the setting database.odbc_connection). Where a placeholder is a whole
// attribute value (PWD={password}), a value holding ';', '{', '}', '=' or
// blanks at either end is written as {value} with '}' doubled; inside a longer
// value (DBQ=//{host}:{port}/{database}) braces escape nothing, so a value
// holding ';', '{' or '}' is refused there. Either way no value can end its
// attribute or add another. A value with a NUL byte is refused.
core::Result<std::string> BuildOdbcConnectionString(std::string_view odbc_template, const ConnectionParts& parts);

}  // namespace db
