#pragma once
// Writing a statement as SQL text in its dialect, every value inline.

#include <string>

#include "core/result.hpp"
#include "querybuilder/statement.hpp"

namespace querybuilder {

// Fails for a name the dialect cannot write (empty, or holding a quote the
// dialect refuses), a function name that is not a plain word, and a value
// that SQL cannot hold (an object, a number that is not finite).
core::Result<std::string> ToSQL(const Statement& statement);

}  // namespace querybuilder
