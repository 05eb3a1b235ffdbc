#include "querybuilder/paths.hpp"

namespace querybuilder {
namespace {

// A dotted column name (a nested field) must stay one name: the table path
// supplies at most a schema and a table, further parts are dropped.
Expr HandleQualifiedColumnName(Nodes& nodes, std::string_view table_path, std::string_view column) {
  std::size_t first_dot = table_path.find('.');
  if (first_dot == std::string_view::npos) return nodes.IdentParts({table_path, column});
  std::string_view schema = table_path.substr(0, first_dot);
  std::string_view rest = table_path.substr(first_dot + 1);
  std::string_view table = rest.substr(0, rest.find('.'));
  return nodes.IdentParts({schema, table, column});
}

}  // namespace

Expr GetPath(Nodes& nodes, const Dialect& dialect, std::string_view table_path, std::string_view column) {
  if (dialect.backtick_column_paths) return nodes.BacktickPath(table_path, column);
  if (column.find('.') != std::string_view::npos) return HandleQualifiedColumnName(nodes, table_path, column);
  return nodes.Ident(table_path, column);
}

}  // namespace querybuilder
