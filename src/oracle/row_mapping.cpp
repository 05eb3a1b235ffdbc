#include "oracle/row_mapping.hpp"

#include <fmt/format.h>

#include "core/duration.hpp"

namespace oracle {
namespace {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Writes value in `width` decimal digits at p; value has no more digits.
char* PutDigits(char* p, int value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
  return p + width;
}

// Runs for every date of every row read: writes the digits itself rather than
// going through fmt, which is kept for values wider than their fields.
std::string DateText(const db::TimePoint& t) {
  const auto fits = [](int value, int limit) { return value >= 0 && value < limit; };
  if (!fits(t.year, 10000) || !fits(t.month, 100) || !fits(t.day, 100) || !fits(t.hour, 100) ||
      !fits(t.minute, 100) || !fits(t.second, 100)) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
  }
  std::string text(19, ' ');  // "YYYY-MM-DD HH:MM:SS"
  char* p = PutDigits(text.data(), t.year, 4);
  *p++ = '-';
  p = PutDigits(p, t.month, 2);
  *p++ = '-';
  p = PutDigits(p, t.day, 2);
  ++p;
  p = PutDigits(p, t.hour, 2);
  *p++ = ':';
  p = PutDigits(p, t.minute, 2);
  *p++ = ':';
  PutDigits(p, t.second, 2);
  return text;
}

}  // namespace

json::Scalar convert(db::Value value, db::ValueKind kind, std::string_view type_name) {
  if (db::IsNull(value)) return nullptr;
  if (const auto* time = std::get_if<db::TimePoint>(&value); time && (kind == db::ValueKind::kTimePoint ||
                                                                      type_name == "DATE")) {
    return DateText(*time);
  }
  if (auto* bytes = std::get_if<db::Bytes>(&value); bytes && (type_name == "RAW" || type_name == "LONG RAW")) {
    return std::move(bytes->data);
  }
  return std::visit(Overloaded{
                        [](std::monostate) -> json::Scalar { return nullptr; },
                        [](std::string& text) -> json::Scalar { return std::move(text); },
                        [](db::Number& number) -> json::Scalar { return std::move(number.text); },
                        [](double d) -> json::Scalar { return d; },
                        [](db::Bytes& bytes) -> json::Scalar {
                          return json::Bytes(bytes.data.begin(), bytes.data.end());
                        },
                        [](db::TimePoint& t) -> json::Scalar { return DateText(t); },
                        [](db::Span span) -> json::Scalar { return core::FormatDuration(span); },
                    },
                    value);
}

RowMapping::RowMapping(const std::vector<db::Column>& columns, const pluginService& service) : columns_(columns) {
  std::vector<std::string> names;
  slot_of_column_.reserve(columns.size());
  for (const auto& column : columns) {
    if (service.ExcludeType(column.type_name)) {
      slot_of_column_.push_back(-1);
      continue;
    }
    slot_of_column_.push_back(static_cast<int>(names.size()));
    names.push_back(column.name);
  }
  layout_ = std::make_shared<const json::RowLayout>(std::move(names));
}

core::Error RowMapping::mapScan(db::Rows& rows, json::Rows& target) {
  if (core::Error err = rows.Scan(values_)) {
    target.AddRow();
    target.ShortenLastRow(0);
    return core::Wrap("plugin_use_case useCase mapScan rows.Scan failed", err);
  }
  auto row = target.AddRow();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const int slot = slot_of_column_[i];
    if (slot < 0) continue;
    row[slot] = convert(std::move(values_[i]), columns_[i].kind, columns_[i].type_name);
  }
  return core::Wrap("plugin_use_case useCase mapScan rows.Err failed", rows.Err());
}

}  // namespace oracle
