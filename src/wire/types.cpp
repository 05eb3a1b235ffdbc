#include "wire/types.hpp"

namespace wire {

std::string_view ToString(ColumnType type) {
  switch (type) {
    case ColumnTypeNumber:
      return "int";
    case ColumnTypeDate:
      return "timestamp";
    case ColumnTypeBoolean:
      return "bool";
    default:
      return "string";
  }
}

}  // namespace wire
