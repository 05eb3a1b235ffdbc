#pragma once
// Rows: a list of row objects (maps from column name to value) laid out for
// fast writing. All rows of a result share one RowLayout; each row holds its
// values in column order. A row object is written with its keys in ascending
// byte order, and a later column of the same name replaces an earlier one.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "json/scalar.hpp"

namespace json {

class Writer;

class RowLayout {
 public:
  // One key of a row object, in writing order.
  struct Key {
    std::uint32_t column;  // index of the value in a row
    bool first_of_name;    // the first entry of a run with the same name
    std::string rendered;  // `"name":`, escaped
  };

  // The column names in column order.
  explicit RowLayout(std::vector<std::string> names);

  std::size_t size() const { return names_.size(); }
  const std::vector<std::string>& names() const { return names_; }
  // Every column by name in ascending byte order; columns of the same name
  // from the last to the first, so that the first one a row has is its value.
  const std::vector<Key>& write_order() const { return write_order_; }

 private:
  std::vector<std::string> names_;
  std::vector<Key> write_order_;
};

class Rows {
 public:
  // No columns and no rows.
  Rows();
  explicit Rows(std::shared_ptr<const RowLayout> layout);

  const RowLayout& layout() const { return *layout_; }
  std::size_t size() const { return row_begins_.size(); }
  bool empty() const { return row_begins_.empty(); }

  void Reserve(std::size_t rows);
  // Appends a row with every column null and returns it for filling in place;
  // the span is valid until the next row is added.
  std::span<Scalar> AddRow();
  // Keeps only the first `columns` values of the last row: a row that could
  // be filled only part-way has only those columns.
  void ShortenLastRow(std::size_t columns);

  std::span<const Scalar> Row(std::size_t index) const;

 private:
  std::shared_ptr<const RowLayout> layout_;
  std::vector<Scalar> values_;
  std::vector<std::size_t> row_begins_;
};

void WriteJson(Writer& writer, const Scalar& value);
void WriteJson(Writer& writer, const Rows& rows);

}  // namespace json
