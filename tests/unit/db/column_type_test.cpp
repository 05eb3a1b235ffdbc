#include "db/column_type.hpp"

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

namespace db {
namespace {

struct TypeCase {
  int sql_type;
  std::string_view driver_name;
  ColumnType want;
  std::string_view driver = "any";  // SQL_DRIVER_NAME
};

void PrintTo(const TypeCase& c, std::ostream* os) {
  *os << c.driver_name << " (SQL type " << c.sql_type << ", driver " << c.driver << ")";
}

class ClassifyColumnTest : public testing::TestWithParam<TypeCase> {};

TEST_P(ClassifyColumnTest, ReportsOraclesNameAndTheValueForm) {
  const ColumnType got = ClassifyColumn(GetParam().sql_type, GetParam().driver_name, GetParam().driver);
  EXPECT_EQ(got.name, GetParam().want.name);
  EXPECT_EQ(got.kind, GetParam().want.kind);
}

using enum ValueKind;

// What Oracle's ODBC driver reports for each column type.
INSTANTIATE_TEST_SUITE_P(
    OracleDriver, ClassifyColumnTest,
    testing::Values(TypeCase{SQL_VARCHAR, "VARCHAR2", {"NCHAR", kText}},
                    TypeCase{SQL_WVARCHAR, "NVARCHAR2", {"NCHAR", kText}},
                    TypeCase{SQL_CHAR, "CHAR", {"CHAR", kText}},
                    TypeCase{SQL_WCHAR, "NCHAR", {"CHAR", kText}},
                    TypeCase{SQL_DECIMAL, "NUMBER", {"NUMBER", kNumber}},
                    TypeCase{SQL_DOUBLE, "FLOAT", {"NUMBER", kNumber}},
                    TypeCase{SQL_REAL, "BINARY_FLOAT", {"IBFloat", kDouble}},
                    TypeCase{SQL_DOUBLE, "BINARY_DOUBLE", {"IBDouble", kDouble}},
                    TypeCase{SQL_TYPE_TIMESTAMP, "DATE", {"DATE", kTimePoint}},
                    TypeCase{SQL_TYPE_TIMESTAMP, "TIMESTAMP", {"TimeStampDTY", kTimePoint}},
                    TypeCase{SQL_TYPE_TIMESTAMP, "TIMESTAMP WITH TIME ZONE", {"TimeStampTZ_DTY", kTimePoint}},
                    TypeCase{SQL_TYPE_TIMESTAMP, "TIMESTAMP WITH LOCAL TIME ZONE", {"TimeStampLTZ_DTY", kTimePoint}},
                    TypeCase{SQL_LONGVARCHAR, "LONG", {"LONG", kText}},
                    TypeCase{SQL_LONGVARCHAR, "CLOB", {"OCIClobLocator", kText}},
                    TypeCase{SQL_WLONGVARCHAR, "NCLOB", {"OCIClobLocator", kText}},
                    TypeCase{SQL_LONGVARBINARY, "BLOB", {"OCIBlobLocator", kBytes}},
                    TypeCase{SQL_VARBINARY, "RAW", {"RAW", kBytes}},
                    TypeCase{SQL_LONGVARBINARY, "LONG RAW", {"LongRaw", kBytes}},
                    TypeCase{SQL_VARCHAR, "INTERVAL YEAR TO MONTH", {"IntervalYM_DTY", kText}},
                    TypeCase{SQL_VARCHAR, "INTERVAL DAY TO SECOND", {"IntervalDS_DTY", kSpan}},
                    // A name the table does not know falls back to the SQL type.
                    TypeCase{SQL_TYPE_TIMESTAMP, "TIMESTAMP(9)", {"TimeStampDTY", kTimePoint}},
                    TypeCase{SQL_NUMERIC, "", {"NUMBER", kNumber}}));

// What psqlODBC reports for the PostgreSQL types the tests use.
INSTANTIATE_TEST_SUITE_P(
    PostgresDriver, ClassifyColumnTest,
    testing::Values(TypeCase{SQL_VARCHAR, "varchar", {"NCHAR", kText}},
                    TypeCase{SQL_LONGVARCHAR, "text", {"NCHAR", kText}},
                    // The same name as MariaDB Connector/ODBC's CLOB, and the Unicode driver's SQL type.
                    TypeCase{SQL_WLONGVARCHAR, "text", {"NCHAR", kText}, "psqlodbcw.so"},
                    TypeCase{SQL_CHAR, "char", {"CHAR", kText}},
                    TypeCase{SQL_CHAR, "bpchar", {"CHAR", kText}},
                    TypeCase{SQL_NUMERIC, "numeric", {"NUMBER", kNumber}},
                    TypeCase{SQL_SMALLINT, "int2", {"NUMBER", kNumber}},
                    TypeCase{SQL_INTEGER, "int4", {"NUMBER", kNumber}},
                    TypeCase{SQL_BIGINT, "int8", {"NUMBER", kNumber}},
                    TypeCase{SQL_VARCHAR, "bool", {"NUMBER", kNumber}},
                    TypeCase{SQL_REAL, "float4", {"IBFloat", kDouble}},
                    TypeCase{SQL_FLOAT, "float8", {"IBDouble", kDouble}},
                    TypeCase{SQL_TYPE_DATE, "date", {"DATE", kTimePoint}},
                    TypeCase{SQL_TYPE_TIMESTAMP, "timestamp without time zone", {"TimeStampDTY", kTimePoint}},
                    TypeCase{SQL_TYPE_TIMESTAMP, "timestamptz", {"TimeStampTZ_DTY", kTimePoint}},
                    TypeCase{SQL_LONGVARBINARY, "bytea", {"RAW", kBytes}},
                    TypeCase{SQL_VARCHAR, "interval day to second", {"IntervalDS_DTY", kSpan}},
                    TypeCase{SQL_VARCHAR, "interval hour", {"IntervalDS_DTY", kSpan}},
                    TypeCase{SQL_VARCHAR, "interval year to month", {"IntervalYM_DTY", kText}},
                    // Other types read as text.
                    TypeCase{SQL_WVARCHAR, "uuid", {"NCHAR", kText}},
                    TypeCase{SQL_VARCHAR, "unknown", {"NCHAR", kText}},
                    TypeCase{SQL_TYPE_TIME, "time", {"NCHAR", kText}},
                    // psqlODBC 13 gives an interval without fields no name.
                    TypeCase{SQL_VARCHAR, "", {"NCHAR", kText}}));

// What MariaDB Connector/ODBC reports for the columns of MariaDB in Oracle mode.
constexpr std::string_view kMariaDb = "libmaodbc.so";
INSTANTIATE_TEST_SUITE_P(
    MariaDbDriver, ClassifyColumnTest,
    testing::Values(TypeCase{SQL_WVARCHAR, "varchar", {"NCHAR", kText}, kMariaDb},
                    TypeCase{SQL_WCHAR, "char", {"CHAR", kText}, kMariaDb},
                    TypeCase{SQL_WLONGVARCHAR, "text", {"OCIClobLocator", kText}, kMariaDb},
                    TypeCase{SQL_DECIMAL, "decimal", {"NUMBER", kNumber}, kMariaDb},
                    TypeCase{SQL_INTEGER, "integer", {"NUMBER", kNumber}, kMariaDb},
                    TypeCase{SQL_REAL, "float", {"NUMBER", kNumber}, kMariaDb},
                    TypeCase{SQL_DOUBLE, "double", {"IBDouble", kDouble}, kMariaDb},
                    TypeCase{SQL_TYPE_TIMESTAMP, "datetime", {"DATE", kTimePoint}, kMariaDb},
                    TypeCase{SQL_TYPE_TIMESTAMP, "timestamp", {"TimeStampDTY", kTimePoint}, kMariaDb},
                    TypeCase{SQL_VARBINARY, "varbinary", {"RAW", kBytes}, kMariaDb},
                    TypeCase{SQL_LONGVARBINARY, "blob", {"OCIBlobLocator", kBytes}, kMariaDb}));

}  // namespace
}  // namespace db
