#include "querybuilder/dialect.hpp"

#include <array>

namespace querybuilder {
namespace {

// FIRST and LAST: the first and the last value that is not null in the order
// the rows are read (ROWNUM is given to rows before they are grouped); null
// when the group has none.
constexpr std::array kOracleAggregates{
    AggregateForm{"FIRST", "MIN(?) KEEP (DENSE_RANK FIRST ORDER BY CASE WHEN ? IS NOT NULL THEN ROWNUM END)"},
    AggregateForm{"LAST",
                  "MIN(?) KEEP (DENSE_RANK LAST ORDER BY CASE WHEN ? IS NOT NULL THEN ROWNUM END NULLS FIRST)"},
};

constexpr std::array kDialects{
    // The first one stands in for every name not listed.
    Dialect{.name = "default"},
    Dialect{.name = "postgres"},
    Dialect{
        .name = "oracle",
        .median_template = "MEDIAN(?)",
        .refuses_quote_in_names = true,
        .as_before_source_alias = false,
        .paging = Paging::kOffsetFetch,
        .has_ilike = false,
        // SQL booleans exist only from Oracle 23ai.
        .has_boolean = false,
        // LIKE reads CLOB of any length, and converts numbers and dates to text
        // by the session's formats, which the connector fixes at login.
        .text_type = "",
        // Keeps fractions of a second, which a cast to DATE may round into the next second.
        .date_type = "TIMESTAMP",
        // A date text compared with a DATE is read by NLS_DATE_FORMAT, which
        // rejects YYYY-MM-DD in most territories.
        .date_literals = true,
        .values_name_periods = true,
        // ORA-01795: at most 1,000 expressions in a list.
        .max_in_list = 1000,
        .aggregate_forms = kOracleAggregates,
    },
    Dialect{.name = "mysql", .median_form = MedianForm::kRanked},
    Dialect{.name = "sqlite3", .median_form = MedianForm::kRanked},
    Dialect{.name = "sqlserver", .median_form = MedianForm::kTopHalf},
    Dialect{.name = "vertica", .median_template = "APPROXIMATE_MEDIAN(?)"},
    Dialect{.name = "clickhouse", .median_template = "median(?)"},
    Dialect{.name = "ydb", .median_template = "MEDIAN(?)", .backtick_column_paths = true},
};

}  // namespace

const Dialect& GetDialect(std::string_view name) {
  for (const Dialect& dialect : kDialects) {
    if (dialect.name == name) return dialect;
  }
  return kDialects.front();
}

}  // namespace querybuilder
