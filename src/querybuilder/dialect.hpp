#pragma once
// Dialects: how a statement is written for one kind of database. Every dialect
// is the "default" one with a few differences switched on, so the builder and
// the renderer stay one piece of code.

#include <cstddef>
#include <span>
#include <string_view>

namespace querybuilder {

enum class Paging {
  kLimitOffset,  // LIMIT n OFFSET m
  kOffsetFetch,  // OFFSET m ROWS FETCH NEXT n ROWS ONLY
};

enum class MedianForm {
  kTemplate,  // a native aggregate: median_template applied to the column
  kRanked,    // a correlated subquery averaging the middle row(s) by ROW_NUMBER
  kTopHalf,   // a correlated subquery taking the largest of the lower half
};

// An aggregate that the database writes its own way: each "?" of the
// template is the column.
struct AggregateForm {
  std::string_view fun;
  std::string_view sql_template;
};

struct Dialect {
  std::string_view name;
  MedianForm median_form = MedianForm::kTemplate;
  std::string_view median_template = "PERCENTILE_CONT(0.5) WITHIN GROUP(ORDER BY ?)";
  // Column paths are written as `table path`.`column`, the table path kept whole.
  bool backtick_column_paths = false;
  // A '"' inside a name is refused instead of doubled (the database cannot hold it).
  bool refuses_quote_in_names = false;
  // Whether "AS" stands between a table or derived table and its alias.
  bool as_before_source_alias = true;
  Paging paging = Paging::kLimitOffset;
  // Without ILIKE the case-insensitive match is UPPER(a) LIKE UPPER(b).
  bool has_ilike = true;
  // Without a boolean type, TRUE/FALSE are 1/0 and IS TRUE becomes = 1.
  bool has_boolean = true;
  // The type of the text cast before LIKE-family comparisons, unless an option
  // sets it; empty: no cast, the database converts the column itself.
  std::string_view text_type = "TEXT";
  // The type of the cast of a column compared with a date, unless an option sets it.
  std::string_view date_type = "DATE";
  // Dates written as DATE 'YYYY-MM-DD' literals (date-times as TIMESTAMP
  // literals), not as text that the database would read by its session's format.
  bool date_literals = false;
  // The database's dates keep a time of day: a date value stands for its whole
  // day and a date-time value for its whole second, so that "equal to
  // 2024-03-07" takes every row of that day.
  bool values_name_periods = false;
  // Most values an IN list may hold; longer lists are split, and an empty list
  // is written as the constant condition it means (0: no limit, "IN ()").
  std::size_t max_in_list = 0;
  std::span<const AggregateForm> aggregate_forms;
};

// The dialect registered under name; any other name gives the "default" dialect.
const Dialect& GetDialect(std::string_view name);

}  // namespace querybuilder
