#pragma once
// The text forms in which drivers deliver numbers and intervals.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/value.hpp"

namespace db {

// A decimal number in any of the shapes drivers write ("12.50", ".5", "-0",
// "1E+25", "1.5e-3") in plain notation: "12.5", "0.5", "0",
// "10000000000000000000000000", "0.0015". Text of another shape ("NaN",
// "Infinity") and exponents beyond any database's range come back unchanged.
std::string NormalizeNumber(std::string_view text);

// An interval as PostgreSQL writes it ("1 day 02:03:04.5", "26:03:04.5",
// "-1 days -02:03:04.5", "1 year 2 mons 3 days") or as Oracle does
// ("+01 02:03:04.500000"). A month counts 30 days and a year 12 months, as
// PostgreSQL compares intervals. Fails for other text and for spans beyond
// the range of Span (about 292 years).
core::Result<Span> ParseInterval(std::string_view text);

}  // namespace db
