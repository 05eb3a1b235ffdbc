#include "db/database_error.hpp"

#include <gtest/gtest.h>

namespace db {
namespace {

TEST(DatabaseError, StripsDriverPrefixesAndFindsOraclesNumber) {
  struct Case {
    std::string sqlstate;
    std::string_view raw;
    std::string_view message;
    int number;
  };
  for (const Case& c : {
           Case{"42S02", "[Oracle][ODBC][Ora]ORA-00942: table or view does not exist\n",
                "ORA-00942: table or view does not exist", 942},
           Case{"42000", "[Oracle][ODBC][Ora]ORA-00923: FROM keyword not found where expected",
                "ORA-00923: FROM keyword not found where expected", 923},
           Case{"28000", "[Oracle][ODBC][Ora]ORA-01017: invalid username/password; logon denied",
                "ORA-01017: invalid username/password; logon denied", 1017},
           Case{"01000", "[unixODBC][Driver Manager]Can't open lib 'x' : file not found",
                "Can't open lib 'x' : file not found", 0},
           // Without Oracle numbers the two cases callers tell apart come from the SQLSTATE.
           Case{"42P01", "ERROR: relation \"nosuch\" does not exist;\nError while executing the query",
                "ERROR: relation \"nosuch\" does not exist;\nError while executing the query", 942},
           Case{"42601", "ERROR: syntax error at or near \"selec\"", "ERROR: syntax error at or near \"selec\"", 923},
           Case{"57014", "ERROR: canceling statement due to user request",
                "ERROR: canceling statement due to user request", 0},
           Case{"HY000", "[Oracle][ODBC]General error.", "General error.", 0},
       }) {
    const DatabaseError err(c.sqlstate, c.raw);
    EXPECT_EQ(err.Message(), c.message) << c.raw;
    EXPECT_EQ(err.Text(), c.message) << c.raw;
    EXPECT_EQ(err.Number(), c.number) << c.raw;
    EXPECT_EQ(err.SqlState(), c.sqlstate);
  }
}

// A lost connection makes the other sessions of its settings suspect; a failing statement does not.
TEST(DatabaseError, TellsALostConnectionFromAFailingStatement) {
  struct Case {
    std::string sqlstate;
    std::string_view raw;
    bool lost;
  };
  for (const Case& c : {
           Case{"HY000", "[Oracle][ODBC][Ora]ORA-03113: end-of-file on communication channel", true},
           Case{"HY000", "[Oracle][ODBC][Ora]ORA-03114: not connected to ORACLE", true},
           Case{"HY000", "[Oracle][ODBC][Ora]ORA-00028: your session has been killed", true},
           Case{"08S01", "[Oracle][ODBC]Communication link failure.", true},
           Case{"57P01", "FATAL: terminating connection due to administrator command", true},
           Case{"08006", "server closed the connection unexpectedly", true},
           Case{"42S02", "[Oracle][ODBC][Ora]ORA-00942: table or view does not exist", false},
           Case{"HY000", "[Oracle][ODBC][Ora]ORA-01476: divisor is equal to zero", false},
           Case{"57014", "ERROR: canceling statement due to user request", false},
           // A number in the text of another error is not Oracle's.
           Case{"HY000", "ERROR: 3113 rows expected", false},
       }) {
    EXPECT_EQ(DatabaseError(c.sqlstate, c.raw).ConnectionLost(), c.lost) << c.raw;
  }
}

// A login that timed out makes its host fail fast; one refused at once, or
// by the database itself, does not.
TEST(DatabaseError, TellsALoginThatTimedOutFromOneRefused) {
  struct Case {
    std::string sqlstate;
    std::string_view raw;
    bool timed_out;
  };
  for (const Case& c : {
           Case{"HY000", "[Oracle][ODBC][Ora]ORA-12170: TNS:Connect timeout occurred", true},
           Case{"HYT00", "[unixODBC][Driver Manager]Timeout expired", true},
           Case{"08001", "connection to server at \"127.0.0.1\", port 5 failed: timeout expired", true},
           Case{"HY000", "[ma-3.1.15]Can't connect to server on '127.0.0.1' (110 \"Connection timed out\")", true},
           Case{"HY000", "[Oracle][ODBC][Ora]ORA-12541: TNS:no listener", false},
           Case{"08001", "connection to server at \"127.0.0.1\", port 5 failed: Connection refused", false},
           Case{"HY000", "[Oracle][ODBC][Ora]ORA-01017: invalid username/password; logon denied", false},
           Case{"08001", "FATAL: password authentication failed for user \"u\"", false},
       }) {
    EXPECT_EQ(DatabaseError(c.sqlstate, c.raw).TimedOut(), c.timed_out) << c.raw;
  }
}

}  // namespace
}  // namespace db
