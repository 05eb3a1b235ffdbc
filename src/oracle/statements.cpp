#include "oracle/statements.hpp"

#include <iterator>

#include <fmt/format.h>

#include "querybuilder/builder.hpp"
#include "querybuilder/render.hpp"

namespace oracle::statements {
namespace {

// The tables and views the connected user can see, without the schemas Oracle
// maintains itself, read from Oracle's data dictionary.
constexpr std::string_view kVisibleTables =
    "SELECT o.owner, o.table_name\n"
    "\tFROM (SELECT owner, table_name FROM all_tables\n"
    "\t\tUNION SELECT owner, view_name AS table_name FROM all_views) o\n"
    "\tWHERE o.owner NOT IN (SELECT username FROM all_users WHERE oracle_maintained = 'Y')";

}  // namespace

const std::string kTableCount = fmt::format("SELECT count(*) FROM (\n\t{}\n) v", kVisibleTables);

// Paged on tables (offset, then limit); every column of the selected tables is returned.
const std::string kTableColumns = fmt::format(
    "SELECT f.owner AS \"table_schema\", f.table_name AS \"table_name\",\n"
    "\tf.column_name AS \"column_name\", f.data_type AS \"data_type\"\n"
    "FROM all_tab_columns f\n"
    "JOIN (\n\t{}\n"
    "\tORDER BY o.owner, o.table_name\n"
    "\tOFFSET ? ROWS FETCH NEXT ? ROWS ONLY\n"
    ") t ON t.owner = f.owner AND t.table_name = f.table_name\n"
    "ORDER BY f.owner, f.table_name, f.column_name, f.data_type",
    kVisibleTables);

std::string Columns(std::string_view subquery) { return fmt::format("select * from {} where 1 = 0", subquery); }

std::string Everything(std::string_view subquery) { return fmt::format("select * from {} ", subquery); }

std::string Page(std::string_view subquery, const wire::GetRowsRequest& request) {
  std::string sql = Everything(subquery);
  if (!request.order_by.empty()) {
    fmt::format_to(std::back_inserter(sql), "order by \"{}\" {} ", request.order_by,
                   request.sort_order == wire::SortOrderDesc ? "desc" : "asc");
  }
  if (request.limit > 0) {
    fmt::format_to(std::back_inserter(sql), "OFFSET {} ROWS FETCH NEXT {} ROWS ONLY ", request.offset, request.limit);
  }
  return sql;
}

core::Result<std::string> Count(std::string_view subquery) {
  return querybuilder::ToSQL(querybuilder::BuildSubqueryCount("postgres", subquery));
}

}  // namespace oracle::statements
