#include "db/value_text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

#include "core/text.hpp"

namespace db {
namespace {

// Far beyond Oracle's NUMBER (10^126) and PostgreSQL's numeric output, small
// enough that a hostile exponent cannot make a huge string.
constexpr std::int64_t kMaxExponent = 1000;

std::string_view TakeDigits(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
  std::string_view digits = text.substr(0, n);
  text.remove_prefix(n);
  return digits;
}

bool TakeSign(std::string_view& text) {
  if (text.empty() || (text.front() != '-' && text.front() != '+')) return false;
  const bool negative = text.front() == '-';
  text.remove_prefix(1);
  return negative;
}

// The digits of a decimal, those before the point and those after, read as
// one sequence without copying them.
struct Digits {
  std::string_view integer;
  std::string_view fraction;

  std::size_t size() const { return integer.size() + fraction.size(); }
  char operator[](std::size_t i) const { return i < integer.size() ? integer[i] : fraction[i - integer.size()]; }
  // Appends the digits from index `from` up to `to`.
  void AppendTo(std::string& out, std::size_t from, std::size_t to) const {
    const std::size_t split = integer.size();
    if (from < split) out.append(integer.substr(from, std::min(to, split) - from));
    if (to > split) {
      const std::size_t first = std::max(from, split);
      out.append(fraction.substr(first - split, to - first));
    }
  }
};

// A decimal shape: sign, digits with an optional point, optional exponent.
struct Decimal {
  bool negative = false;
  Digits digits;
  std::int64_t point = 0;  // how many of the digits stand before the point
};

std::optional<Decimal> ParseDecimal(std::string_view text) {
  Decimal d;
  d.negative = TakeSign(text);
  const std::string_view integer = TakeDigits(text);
  std::string_view fraction;
  if (text.starts_with('.')) {
    text.remove_prefix(1);
    fraction = TakeDigits(text);
  }
  if (integer.empty() && fraction.empty()) return std::nullopt;
  std::int64_t exponent = 0;
  if (!text.empty() && (text.front() == 'e' || text.front() == 'E')) {
    text.remove_prefix(1);
    const bool negative_exponent = TakeSign(text);
    const std::string_view exp_digits = TakeDigits(text);
    auto [end, ec] = std::from_chars(exp_digits.data(), exp_digits.data() + exp_digits.size(), exponent);
    if (exp_digits.empty() || ec != std::errc() || exponent > kMaxExponent) return std::nullopt;
    if (negative_exponent) exponent = -exponent;
  }
  if (!text.empty()) return std::nullopt;
  d.digits = {integer, fraction};
  d.point = static_cast<std::int64_t>(integer.size()) + exponent;
  return d;
}

}  // namespace

// Builds the result straight from the input's digits: numbers are converted
// for every row of a result, so no copy of them is made on the way.
std::string NormalizeNumber(std::string_view text) {
  auto parsed = ParseDecimal(core::Trim(text));
  if (!parsed) return std::string(text);
  const Decimal& d = *parsed;

  std::size_t begin = 0;
  std::size_t end = d.digits.size();
  while (begin < end && d.digits[begin] == '0') ++begin;
  if (begin == end) return "0";
  const std::int64_t point = d.point - static_cast<std::int64_t>(begin);  // digits before the point from `begin`
  // Zeros behind the point say nothing about the value.
  while (static_cast<std::int64_t>(end - begin) > point && d.digits[end - 1] == '0') --end;

  const auto size = static_cast<std::int64_t>(end - begin);
  std::string out;
  out.reserve(static_cast<std::size_t>(d.negative + (point <= 0 ? 2 - point + size : std::max(point, size + 1))));
  if (d.negative) out.push_back('-');
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0');
    d.digits.AppendTo(out, begin, end);
  } else if (point >= size) {
    d.digits.AppendTo(out, begin, end);
    out.append(static_cast<std::size_t>(point - size), '0');
  } else {
    const std::size_t split = begin + static_cast<std::size_t>(point);
    d.digits.AppendTo(out, begin, split);
    out.push_back('.');
    d.digits.AppendTo(out, split, end);
  }
  return out;
}

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kDay = 86'400 * kSecond;

// Digits only: the callers take the sign themselves.
std::optional<std::int64_t> ParseInteger(std::string_view digits) {
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// total + count * unit, or nothing on overflow.
std::optional<std::int64_t> Add(std::int64_t total, std::int64_t count, std::int64_t unit) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(count, unit, &product) || __builtin_add_overflow(total, product, &total)) {
    return std::nullopt;
  }
  return total;
}

// "[-]H:MM[:SS[.fffffffff]]" in nanoseconds; the sign covers the whole clock.
std::optional<std::int64_t> ParseClock(std::string_view text) {
  const bool negative = TakeSign(text);
  constexpr std::int64_t kUnits[3] = {3600 * kSecond, 60 * kSecond, kSecond};
  std::optional<std::int64_t> total = 0;
  int fields = 0;
  for (; fields < 3 && total; ++fields) {
    const auto value = ParseInteger(TakeDigits(text));
    if (!value) return std::nullopt;
    total = Add(*total, *value, kUnits[fields]);
    if (!text.starts_with(':')) break;
    text.remove_prefix(1);
  }
  if (!total || fields < 1 || fields > 2) return std::nullopt;
  if (fields == 2 && text.starts_with('.')) {
    text.remove_prefix(1);
    const std::string_view fraction = TakeDigits(text);
    if (fraction.empty()) return std::nullopt;
    std::int64_t nanos = 0;
    std::int64_t scale = kSecond;
    for (char c : fraction.substr(0, 9)) nanos += (c - '0') * (scale /= 10);
    total = Add(*total, nanos, 1);
  }
  if (!total || !text.empty()) return std::nullopt;
  return negative ? -*total : *total;
}

std::optional<std::int64_t> UnitLength(std::string_view unit) {
  if (unit == "day" || unit == "days") return kDay;
  if (unit == "mon" || unit == "mons") return 30 * kDay;
  if (unit == "year" || unit == "years") return 360 * kDay;
  return std::nullopt;
}

std::string_view NextToken(std::string_view& rest) {
  const std::size_t blank = rest.find(' ');
  const std::string_view token = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view() : core::Trim(rest.substr(blank));
  return token;
}

}  // namespace

core::Result<Span> ParseInterval(std::string_view text) {
  std::string_view rest = core::Trim(text);
  std::optional<std::int64_t> total = 0;
  if (rest.empty()) total.reset();
  while (total && !rest.empty()) {
    const std::string_view token = NextToken(rest);
    if (token.find(':') != std::string_view::npos) {
      const auto clock = ParseClock(token);
      total = clock ? Add(*total, *clock, 1) : std::nullopt;
      continue;
    }
    std::string_view number = token;
    const bool negative = TakeSign(number);
    auto count = ParseInteger(number);
    if (!count) {
      total.reset();
      break;
    }
    if (negative) *count = -*count;
    // A count before its unit ("3 days"), or a bare count before a clock,
    // which is Oracle's day field ("+01 02:03:04.5").
    std::string_view after = rest;
    const std::string_view next = NextToken(after);
    if (const auto unit = UnitLength(next)) {
      rest = after;
      total = Add(*total, *count, *unit);
    } else if (next.find(':') != std::string_view::npos) {
      total = Add(*total, *count, kDay);  // the clock is the next token
    } else {
      total.reset();
    }
  }
  if (!total) return core::Errorf("db: \"{}\" is no interval of up to 292 years", text);
  return Span(*total);
}

}  // namespace db
