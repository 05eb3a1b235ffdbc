#pragma once
// An error reported by the database or its driver.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace db {

class DatabaseError final : public core::ErrorValue {
 public:
  // message as the driver wrote it: the bracketed driver prefixes
  // ("[Oracle][ODBC][Ora]", "[unixODBC][Driver Manager]") are removed here.
  DatabaseError(std::string sqlstate, std::string_view message);

  // Oracle's error number (942 for ORA-00942). Drivers without Oracle numbers
  // get 942 for a missing table (SQLSTATE 42S02, 42P01) and 923 for a syntax
  // error (42000, 42601), the two cases callers tell apart; 0 otherwise.
  int Number() const { return number_; }
  const std::string& SqlState() const { return sqlstate_; }
  // Oracle's text begins with "ORA-" and the five-digit number.
  const std::string& Message() const { return message_; }
  // Whether the failure is the loss of the connection to the server (a
  // restart, a network failure, a session the server ended), rather than a
  // failure of the statement: SQLSTATE class 08, PostgreSQL's 57P01-57P03,
  // and Oracle's end-of-channel, not-connected and session-ended errors.
  bool ConnectionLost() const;
  // Whether the host did not answer in time (a login's time limit), rather
  // than refusing at once or failing for reasons of its own.
  bool TimedOut() const;

  std::string Text() const override { return message_; }

 private:
  std::string sqlstate_;
  std::string message_;
  int number_;
};

}  // namespace db
