#include "oracle/row_mapping.hpp"

#include <fmt/format.h>

#include "core/duration.hpp"

namespace oracle {
namespace {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

std::string DateText(const db::TimePoint& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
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
