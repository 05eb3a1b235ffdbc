#pragma once
// What a result column holds: the type name under which the Oracle client
// reports it (NCHAR, NUMBER, DATE, TimeStampDTY, IBDouble, OCIClobLocator, ...)
// and the form in which its values arrive. Both follow from the ODBC SQL type
// and the driver's own type name, for Oracle's driver, psqlODBC and MariaDB
// Connector/ODBC alike.

#include <string>
#include <string_view>

namespace db {

// Which alternative of db::Value a column's non-null values take.
enum class ValueKind {
  kText,       // std::string
  kNumber,     // Number
  kDouble,     // double
  kBytes,      // Bytes
  kTimePoint,  // TimePoint
  kSpan,       // Span
};

struct ColumnType {
  std::string_view name;  // the reported type name; static storage
  ValueKind kind;
  friend bool operator==(const ColumnType&, const ColumnType&) = default;
};

// sql_type is the ODBC SQL type of the column (SQL_VARCHAR, SQL_TYPE_TIMESTAMP,
// ...); driver_type_name is SQL_DESC_TYPE_NAME, compared without letter case;
// driver is the driver's SQL_DRIVER_NAME ("libmaodbc.so"), for the names one
// driver gives a meaning of its own. Names of no known driver fall back to the
// SQL type, and then to NCHAR text.
ColumnType ClassifyColumn(int sql_type, std::string_view driver_type_name, std::string_view driver);

// A column of a result.
struct Column {
  std::string name;
  std::string type_name;  // ColumnType::name
  ValueKind kind;
};

}  // namespace db
