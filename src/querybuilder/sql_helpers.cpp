#include "querybuilder/sql_helpers.hpp"

#include <fmt/format.h>

#include <unordered_map>

namespace querybuilder {

std::vector<Table> CustomSchemeToTable(const std::vector<CustomSchemeTableList>& rows) {
  std::vector<Table> tables;
  std::unordered_map<std::string, std::size_t> position;
  for (const CustomSchemeTableList& row : rows) {
    auto [it, inserted] = position.try_emplace(fmt::format("{}.{}", row.table_schema, row.table_name), tables.size());
    if (inserted) tables.push_back({.name = row.table_name, .scheme = row.table_schema});
    tables[it->second].columns.push_back({.name = row.column_name, .type = row.data_type});
  }
  return tables;
}

}  // namespace querybuilder
