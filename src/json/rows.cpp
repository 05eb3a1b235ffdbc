#include "json/rows.hpp"

#include <algorithm>
#include <cassert>
#include <numeric>

#include "json/codec.hpp"
#include "json/writer.hpp"

namespace json {

RowLayout::RowLayout(std::vector<std::string> names) : names_(std::move(names)) {
  std::vector<std::uint32_t> columns(names_.size());
  std::iota(columns.begin(), columns.end(), 0);
  std::sort(columns.begin(), columns.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int order = names_[a].compare(names_[b]);
    return order != 0 ? order < 0 : a > b;
  });
  write_order_.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::uint32_t column = columns[i];
    std::string rendered;
    AppendQuoted(rendered, names_[column]);
    rendered.push_back(':');
    const bool first_of_name = i == 0 || names_[columns[i - 1]] != names_[column];
    write_order_.push_back({column, first_of_name, std::move(rendered)});
  }
}

Rows::Rows() : Rows(std::make_shared<const RowLayout>(std::vector<std::string>{})) {}

Rows::Rows(std::shared_ptr<const RowLayout> layout) : layout_(std::move(layout)) {}

void Rows::Reserve(std::size_t rows) {
  values_.reserve(rows * layout_->size());
  row_begins_.reserve(rows);
}

std::span<Scalar> Rows::AddRow() {
  const std::size_t begin = values_.size();
  row_begins_.push_back(begin);
  values_.resize(begin + layout_->size());
  return {values_.data() + begin, layout_->size()};
}

void Rows::ShortenLastRow(std::size_t columns) {
  assert(!row_begins_.empty());
  values_.resize(std::min(values_.size(), row_begins_.back() + columns));
}

std::span<const Scalar> Rows::Row(std::size_t index) const {
  const std::size_t begin = row_begins_[index];
  const std::size_t end = index + 1 < row_begins_.size() ? row_begins_[index + 1] : values_.size();
  return {values_.data() + begin, end - begin};
}

void WriteJson(Writer& writer, const Scalar& value) {
  std::visit([&](const auto& v) { WriteValue(writer, v); }, value.value);
}

void WriteJson(Writer& writer, const Rows& rows) {
  const auto& order = rows.layout().write_order();
  writer.BeginArray();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::span<const Scalar> row = rows.Row(i);
    writer.BeginObject();
    bool name_written = false;
    for (const RowLayout::Key& key : order) {
      if (key.first_of_name) name_written = false;
      if (name_written || key.column >= row.size()) continue;
      writer.RenderedKey(key.rendered);
      WriteJson(writer, row[key.column]);
      name_written = true;
    }
    writer.EndObject();
  }
  writer.EndArray();
}

}  // namespace json
