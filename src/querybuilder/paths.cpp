#include "querybuilder/paths.hpp"

#include <string>

namespace querybuilder {
namespace {

// A dotted column name (a nested field) must stay one name: the table path
// supplies at most a schema and a table, further parts are dropped.
Expr HandleQualifiedColumnName(std::string_view table_path, std::string_view column) {
  std::size_t first_dot = table_path.find('.');
  if (first_dot == std::string_view::npos) return IdentParts({std::string(table_path), std::string(column)});
  std::string_view schema = table_path.substr(0, first_dot);
  std::string_view rest = table_path.substr(first_dot + 1);
  std::string_view table = rest.substr(0, rest.find('.'));
  return IdentParts({std::string(schema), std::string(table), std::string(column)});
}

}  // namespace

Expr GetPath(const Dialect& dialect, std::string_view table_path, std::string_view column) {
  if (dialect.backtick_column_paths) return BacktickPath(std::string(table_path), std::string(column));
  if (column.find('.') != std::string_view::npos) return HandleQualifiedColumnName(table_path, column);
  std::string path(table_path);
  path += '.';
  path += column;
  return Ident(path);
}

}  // namespace querybuilder
