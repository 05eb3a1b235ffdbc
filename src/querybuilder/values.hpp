#pragma once
// Filter values: validation, date recognition, null filtering of IN lists and
// the two text forms of a value (the default text form used in LIKE patterns
// and messages, and a number as SQL writes it).

#include <optional>
#include <string>
#include <vector>

#include "json/any.hpp"
#include "querybuilder/rules.hpp"
#include "querybuilder/statement.hpp"

namespace querybuilder {

// The value as a statement writes it: a list of strings becomes a JSON list,
// a Date its text.
json::Any AsJson(const FilterValue& value);

// Default text form: strings unchanged, null "<nil>", lists "[a b]", objects
// "map[k:v ...]" with keys in order, numbers in their shortest form with an
// exponent when the decimal exponent is below -4 or at least 6 (1e+06, 1e-05).
std::string DefaultText(const json::Any& value);
std::string DefaultText(const FilterValue& value);

// Shortest exact decimal form without exponent (0.0001, 1000000000000000000000);
// nothing for NaN and infinities, which SQL cannot write.
std::optional<std::string> SqlNumber(double number);

// Null is invalid, a list valid when non-empty with every element valid, a
// Date when non-empty; strings (even empty), numbers, booleans and objects are valid.
bool IsValidValue(const json::Any& value);
bool IsValidValue(const FilterValue& value);

// A YYYY-MM-DD string of a real calendar day, or a non-empty list of strings
// all of that form (a JSON list never is).
bool IsValueDate(const FilterValue& value);
// A string of the form YYYY-MM-DDTh:mm:ss.fffZ or YYYY-MM-DDTh:mm, in range.
bool IsValueDatetime(const FilterValue& value);
// The strings of a non-empty list of strings that all pass IsValueDatetime.
std::optional<std::vector<std::string>> IsValueDateTimeArray(const FilterValue& value);

// A date or a date-time value as the stretch of time it names: a date its
// whole day, a date-time its whole second (the milliseconds and the "Z" of the
// platform's form are not compared). first: a DATE or TIMESTAMP literal's
// text; last: the TIMESTAMP text of the period's last microsecond.
struct Period {
  ValueKind kind;  // of `first`: kDate or kTimestamp
  std::string first;
  std::string last;
};
// Nothing for a value that is neither a date nor a date-time string.
std::optional<Period> PeriodOf(const json::Any& value);

struct NullFiltered {
  json::Array values;  // without nulls; a null was replaced by the then last element
  bool had_null = false;
  bool valid = true;  // false when a non-null element fails IsValidValue
};
NullFiltered FilterNull(json::Array values);

}  // namespace querybuilder
