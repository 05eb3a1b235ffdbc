#include "db/column_type.hpp"

#include <algorithm>
#include <cctype>

#include <sql.h>
#include <sqlext.h>

namespace db {
namespace {

using Kind = ValueKind;

constexpr ColumnType kNCharType{"NCHAR", Kind::kText};
constexpr ColumnType kCharType{"CHAR", Kind::kText};
constexpr ColumnType kNumberType{"NUMBER", Kind::kNumber};
constexpr ColumnType kLongType{"LONG", Kind::kText};
constexpr ColumnType kDateType{"DATE", Kind::kTimePoint};
constexpr ColumnType kRawType{"RAW", Kind::kBytes};
constexpr ColumnType kLongRawType{"LongRaw", Kind::kBytes};
constexpr ColumnType kIBFloatType{"IBFloat", Kind::kDouble};
constexpr ColumnType kIBDoubleType{"IBDouble", Kind::kDouble};
constexpr ColumnType kTimeStampType{"TimeStampDTY", Kind::kTimePoint};
constexpr ColumnType kTimeStampTZType{"TimeStampTZ_DTY", Kind::kTimePoint};
constexpr ColumnType kIntervalYMType{"IntervalYM_DTY", Kind::kText};
constexpr ColumnType kIntervalDSType{"IntervalDS_DTY", Kind::kSpan};

// A rule applies when the driver's type name matches `driver_name` (without
// letter case; a trailing '*' matches any rest) or, for rules without a
// name, when the SQL type is `sql_type`; a rule with a `driver` applies to
// that driver's columns alone (matched like a name, against SQL_DRIVER_NAME).
// The first rule that applies wins.
struct Rule {
  std::string_view driver_name;
  int sql_type;
  ColumnType type;
  std::string_view driver = {};
};

constexpr Rule kRules[] = {
    // Oracle's driver.
    {"VARCHAR2", 0, kNCharType},
    {"NVARCHAR2", 0, kNCharType},
    {"CHAR", 0, kCharType},  // also psqlODBC's name for bpchar
    {"NCHAR", 0, kCharType},
    {"NUMBER", 0, kNumberType},
    {"FLOAT", 0, kNumberType},
    {"BINARY_FLOAT", 0, kIBFloatType},
    {"BINARY_DOUBLE", 0, kIBDoubleType},
    {"DATE", 0, kDateType},  // also PostgreSQL's date
    {"TIMESTAMP", 0, kTimeStampType},
    {"TIMESTAMP WITH TIME ZONE", 0, kTimeStampTZType},
    {"TIMESTAMP WITH LOCAL TIME ZONE", 0, {"TimeStampLTZ_DTY", Kind::kTimePoint}},
    {"LONG", 0, kLongType},
    {"CLOB", 0, {"OCIClobLocator", Kind::kText}},
    {"NCLOB", 0, {"OCIClobLocator", Kind::kText}},
    {"BLOB", 0, {"OCIBlobLocator", Kind::kBytes}},
    {"BFILE", 0, {"OCIFileLocator", Kind::kBytes}},
    {"RAW", 0, kRawType},
    {"LONG RAW", 0, kLongRawType},
    {"ROWID", 0, {"ROWID", Kind::kText}},
    {"UROWID", 0, {"UROWID", Kind::kText}},
    {"XMLTYPE", 0, {"XMLType", Kind::kText}},
    {"INTERVAL YEAR TO MONTH", 0, kIntervalYMType},
    {"INTERVAL DAY TO SECOND", 0, kIntervalDSType},
    // MariaDB in Oracle mode through MariaDB Connector/ODBC, named as Oracle's
    // driver names the same columns. Its other names (varchar, char, float,
    // timestamp, blob) mean there what they mean for Oracle's driver or
    // psqlODBC; decimal, integer, double (NUMBER without precision) and
    // varbinary (RAW) fall back to their SQL types.
    {"text", 0, {"OCIClobLocator", Kind::kText}, "libmaodbc*"},  // CLOB; psqlODBC's text is a varchar
    {"datetime", 0, kDateType},  // DATE, which keeps a time of day as Oracle's does
    // PostgreSQL through psqlODBC.
    {"varchar", 0, kNCharType},
    {"text", 0, kNCharType},
    {"bpchar", 0, kCharType},
    {"numeric", 0, kNumberType},
    {"int2", 0, kNumberType},
    {"int4", 0, kNumberType},
    {"int8", 0, kNumberType},
    {"serial", 0, kNumberType},
    {"bigserial", 0, kNumberType},
    {"bool", 0, kNumberType},  // 1 or 0, as Oracle schemas keep flags in NUMBER(1)
    {"float4", 0, kIBFloatType},
    {"float8", 0, kIBDoubleType},
    {"timestamp without time zone", 0, kTimeStampType},
    {"timestamptz", 0, kTimeStampTZType},
    // RAW rather than LongRaw: its values keep their bytes as text, like a
    // bytea read by any PostgreSQL client.
    {"bytea", 0, kRawType},
    {"interval year", 0, kIntervalYMType},
    {"interval month", 0, kIntervalYMType},
    {"interval*", 0, kIntervalDSType},  // "interval day to second", "interval hour", ...
    // Names of neither driver.
    {"", SQL_DECIMAL, kNumberType},
    {"", SQL_NUMERIC, kNumberType},
    {"", SQL_TINYINT, kNumberType},
    {"", SQL_SMALLINT, kNumberType},
    {"", SQL_INTEGER, kNumberType},
    {"", SQL_BIGINT, kNumberType},
    {"", SQL_BIT, kNumberType},
    {"", SQL_REAL, kIBFloatType},
    {"", SQL_FLOAT, kIBDoubleType},
    {"", SQL_DOUBLE, kIBDoubleType},
    {"", SQL_TYPE_DATE, kDateType},
    {"", SQL_TYPE_TIMESTAMP, kTimeStampType},
    {"", SQL_CHAR, kCharType},
    {"", SQL_WCHAR, kCharType},
    {"", SQL_LONGVARCHAR, kLongType},
    {"", SQL_WLONGVARCHAR, kLongType},
    {"", SQL_BINARY, kRawType},
    {"", SQL_VARBINARY, kRawType},
    {"", SQL_LONGVARBINARY, kLongRawType},
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool NameMatches(std::string_view pattern, std::string_view name) {
  if (pattern.ends_with('*')) {
    pattern.remove_suffix(1);
    return name.size() >= pattern.size() && EqualsIgnoringCase(pattern, name.substr(0, pattern.size()));
  }
  return EqualsIgnoringCase(pattern, name);
}

}  // namespace

ColumnType ClassifyColumn(int sql_type, std::string_view driver_type_name, std::string_view driver) {
  for (const Rule& rule : kRules) {
    const bool applies =
        (rule.driver.empty() || NameMatches(rule.driver, driver)) &&
        (rule.driver_name.empty() ? rule.sql_type == sql_type : NameMatches(rule.driver_name, driver_type_name));
    if (applies) return rule.type;
  }
  return kNCharType;
}

}  // namespace db
