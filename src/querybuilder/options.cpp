#include "querybuilder/options.hpp"

namespace querybuilder {

Option TextType(std::string type) {
  return [type = std::move(type)](BuildOptions& options) { options.text_type = type; };
}

Option DateType(std::string type) {
  return [type = std::move(type)](BuildOptions& options) { options.date_type = type; };
}

Option ParseDateExpr(std::string sql_template) {
  return [sql_template = std::move(sql_template)](BuildOptions& options) { options.parse_date_expr = sql_template; };
}

}  // namespace querybuilder
