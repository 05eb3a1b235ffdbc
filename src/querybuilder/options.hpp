#pragma once
// Build options and the option functions that change them. A build starts from
// its dialect's defaults and applies the option functions in the order given.

#include <functional>
#include <string>

namespace querybuilder {

struct BuildOptions {
  // Type of the cast applied to a column before a LIKE-family comparison.
  std::string text_type = "TEXT";
  // Type of the cast applied to a column compared with a date value.
  std::string date_type = "DATE";
  // SQL template with one "?" turning a date-time string into a date-time
  // value for IN filters; empty disables that path.
  std::string parse_date_expr;
};

using Option = std::function<void(BuildOptions&)>;

Option TextType(std::string type);
Option DateType(std::string type);
Option ParseDateExpr(std::string sql_template);

}  // namespace querybuilder
