#include "querybuilder/dialect.hpp"

#include <array>

namespace querybuilder {
namespace {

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
        .text_type = "VARCHAR2(4000)",
        // A date text compared with a DATE is read by NLS_DATE_FORMAT, which
        // rejects YYYY-MM-DD in most territories.
        .date_literals = true,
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
