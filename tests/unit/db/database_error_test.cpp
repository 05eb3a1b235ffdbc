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

}  // namespace
}  // namespace db
