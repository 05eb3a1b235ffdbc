#include "querybuilder/values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace querybuilder {
namespace {

// The shortest digits that read back as the number: sign, digits d1d2... and
// the decimal exponent e of d1.d2... x 10^e.
struct Digits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
  std::string scientific;  // d1.d2...e+XX, at least two exponent digits
};

Digits ShortestDigits(double number) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  Digits d{.scientific = std::string(buffer, end)};
  std::string_view text = d.scientific;
  if (text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  std::from_chars(text.data() + e + 2, text.data() + text.size(), d.exponent);
  if (text[e + 1] == '-') d.exponent = -d.exponent;
  return d;
}

std::string Fixed(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  const int count = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0.";
    out.append(-d.exponent - 1, '0');
    out += d.digits;
  } else if (d.exponent + 1 >= count) {
    out += d.digits;
    out.append(d.exponent + 1 - count, '0');
  } else {
    out += d.digits.substr(0, d.exponent + 1);
    out += '.';
    out += d.digits.substr(d.exponent + 1);
  }
  return out;
}

std::string DefaultNumberText(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
  Digits d = ShortestDigits(number);
  if (d.exponent < -4 || d.exponent >= 6) return d.scientific;
  return Fixed(d);
}

template <typename Range, typename Format>
std::string Joined(std::string_view open, const Range& items, Format format) {
  std::string out(open);
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += format(item);
  }
  return out + "]";
}

// Reads exactly `count` digits.
bool Number(std::string_view& text, std::size_t count, int& value) {
  if (text.size() < count) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(count);
  return true;
}

bool Consume(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Consumes YYYY-MM-DD naming a real day.
bool ConsumeDate(std::string_view& text) {
  int year, month, day;
  return Number(text, 4, year) && Consume(text, '-') && Number(text, 2, month) && month >= 1 && month <= 12 &&
         Consume(text, '-') && Number(text, 2, day) && day >= 1 && day <= DaysInMonth(year, month);
}

bool IsDateText(std::string_view text) { return ConsumeDate(text) && text.empty(); }

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The time of YYYY-MM-DDTh:mm:ss.fffZ or YYYY-MM-DDTh:mm (seconds 0), in range.
std::optional<TimeOfDay> ParseDatetimeText(std::string_view text) {
  TimeOfDay time;
  int millis;
  if (!ConsumeDate(text) || !Consume(text, 'T')) return std::nullopt;
  // The hour takes one or two digits.
  bool two_digit_hour = text.size() > 1 && text[1] >= '0' && text[1] <= '9';
  if (!Number(text, two_digit_hour ? 2 : 1, time.hour) || time.hour > 23) return std::nullopt;
  if (!Consume(text, ':') || !Number(text, 2, time.minute) || time.minute > 59) return std::nullopt;
  if (text.empty()) return time;
  if (Consume(text, ':') && Number(text, 2, time.second) && time.second <= 59 && Consume(text, '.') &&
      Number(text, 3, millis) && Consume(text, 'Z') && text.empty()) {
    return time;
  }
  return std::nullopt;
}

bool IsDatetimeText(std::string_view text) { return ParseDatetimeText(text).has_value(); }

const std::string* AsString(const FilterValue& value) {
  const auto* any = std::get_if<json::Any>(&value);
  return any ? any->Get<std::string>() : nullptr;
}

const std::vector<std::string>* AsStringList(const FilterValue& value) {
  return std::get_if<std::vector<std::string>>(&value);
}

}  // namespace

json::Any AsJson(const FilterValue& value) {
  if (const auto* any = std::get_if<json::Any>(&value)) return *any;
  if (const auto* date = std::get_if<Date>(&value)) return date->value;
  json::Array list;
  for (const std::string& s : *AsStringList(value)) list.emplace_back(s);
  return list;
}

std::string DefaultText(const json::Any& value) {
  if (value.IsNull()) return "<nil>";
  if (const bool* b = value.Get<bool>()) return *b ? "true" : "false";
  if (const double* d = value.Get<double>()) return DefaultNumberText(*d);
  if (const std::string* s = value.Get<std::string>()) return *s;
  if (const json::Array* list = value.Get<json::Array>()) {
    return Joined("[", *list, [](const json::Any& item) { return DefaultText(item); });
  }
  return Joined("map[", *value.Get<json::Object>(),
                [](const auto& member) { return member.first + ":" + DefaultText(member.second); });
}

std::string DefaultText(const FilterValue& value) {
  if (const auto* list = AsStringList(value)) {
    return Joined("[", *list, [](const std::string& s) { return s; });
  }
  if (const auto* any = std::get_if<json::Any>(&value)) return DefaultText(*any);
  return std::get<Date>(value).value;
}

std::optional<std::string> SqlNumber(double number) {
  if (!std::isfinite(number)) return std::nullopt;
  // Below 2^53 a whole number's shortest digits are its integer digits, which
  // are much cheaper to find; -0 keeps its sign through the general path.
  constexpr double kExactIntegers = 9007199254740992.0;
  if (number == std::trunc(number) && std::fabs(number) < kExactIntegers && !(number == 0 && std::signbit(number))) {
    return std::to_string(static_cast<std::int64_t>(number));
  }
  return Fixed(ShortestDigits(number));
}

bool IsValidValue(const json::Any& value) {
  if (value.IsNull()) return false;
  if (const json::Array* list = value.Get<json::Array>()) {
    return !list->empty() &&
           std::all_of(list->begin(), list->end(), [](const json::Any& v) { return IsValidValue(v); });
  }
  return true;
}

bool IsValidValue(const FilterValue& value) {
  if (const auto* any = std::get_if<json::Any>(&value)) return IsValidValue(*any);
  if (const auto* date = std::get_if<Date>(&value)) return !date->value.empty();
  return !AsStringList(value)->empty();
}

bool IsValueDate(const FilterValue& value) {
  if (const std::string* s = AsString(value)) return IsDateText(*s);
  const auto* list = AsStringList(value);
  return list && !list->empty() && std::all_of(list->begin(), list->end(), IsDateText);
}

bool IsValueDatetime(const FilterValue& value) {
  const std::string* s = AsString(value);
  return s && IsDatetimeText(*s);
}

std::optional<std::vector<std::string>> IsValueDateTimeArray(const FilterValue& value) {
  const auto* list = AsStringList(value);
  if (!list || list->empty() || !std::all_of(list->begin(), list->end(), IsDatetimeText)) return std::nullopt;
  return *list;
}

std::optional<Period> PeriodOf(const json::Any& value) {
  const std::string* text = value.Get<std::string>();
  if (text == nullptr) return std::nullopt;
  constexpr std::string_view kLastMicrosecond = ".999999";
  if (IsDateText(*text)) return Period{ValueKind::kDate, *text, fmt::format("{} 23:59:59{}", *text, kLastMicrosecond)};
  const std::optional<TimeOfDay> time = ParseDatetimeText(*text);
  if (!time) return std::nullopt;
  std::string first = fmt::format("{} {:02}:{:02}:{:02}", std::string_view(*text).substr(0, 10), time->hour,
                                  time->minute, time->second);
  std::string last = first + std::string(kLastMicrosecond);
  return Period{ValueKind::kTimestamp, std::move(first), std::move(last)};
}

NullFiltered FilterNull(json::Array values) {
  NullFiltered result;
  for (std::size_t j = 0; j < values.size();) {
    if (values[j].IsNull()) {
      result.had_null = true;
      std::swap(values[j], values.back());
      values.pop_back();
      continue;
    }
    if (!IsValidValue(values[j])) {
      result.valid = false;
      return result;
    }
    ++j;
  }
  result.values = std::move(values);
  return result;
}

}  // namespace querybuilder
