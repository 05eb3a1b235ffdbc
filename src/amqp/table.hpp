#pragma once
// AMQP field tables: the arguments of declarations and the headers of
// messages. Values this connector reads and writes are booleans, integers,
// doubles and texts; a delivered header of another kind (a nested table, an
// array, a decimal) is left out.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>

namespace amqp {

using TableValue = std::variant<bool, std::int64_t, double, std::string>;
using Table = std::map<std::string, TableValue, std::less<>>;

}  // namespace amqp
