#pragma once
// Grouping catalogue rows (one row per column) into tables for the table list.

#include <string>
#include <vector>

namespace querybuilder {

struct TableColumn {
  std::string name;  // "name"
  std::string type;  // "type"
};

struct Table {
  std::string name;                  // "name"
  std::string scheme;                // "scheme"
  std::vector<TableColumn> columns;  // "columns"
};

// One catalogue row, scanned by the result columns named in the comments.
struct CustomSchemeTableList {
  std::string table_schema;  // "table_schema"
  std::string table_name;    // "table_name"
  std::string column_name;   // "column_name"
  std::string data_type;     // "data_type"
};

// One table per distinct schema and table name, in order of first appearance,
// each with its columns in row order; rows of one table need not be adjacent.
std::vector<Table> CustomSchemeToTable(const std::vector<CustomSchemeTableList>& rows);

}  // namespace querybuilder
