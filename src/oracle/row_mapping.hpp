#pragma once
// How a database row becomes a row object: excluded column types are left
// out, a later column of the same name replaces an earlier one, and every
// value is converted by its column's value kind and type name.

#include <memory>
#include <vector>

#include "db/rows.hpp"
#include "json/rows.hpp"
#include "oracle/plugin_service.hpp"

namespace oracle {

// A value as the row object holds it: dates as "YYYY-MM-DD HH:MM:SS" text,
// RAW bytes as text of the same bytes, spans in duration notation, other
// values as delivered.
json::Scalar convert(db::Value value, db::ValueKind kind, std::string_view type_name);

// The mapping of one result's columns, made once per result.
class RowMapping {
 public:
  RowMapping(const std::vector<db::Column>& columns, const pluginService& service);

  // The layout every row object of this result shares.
  const std::shared_ptr<const json::RowLayout>& layout() const { return layout_; }

  // mapScan: reads the current row of `rows` and appends it to `target`. When
  // the values cannot be read, the row is appended empty and the error returned.
  core::Error mapScan(db::Rows& rows, json::Rows& target);

 private:
  const std::vector<db::Column>& columns_;
  std::vector<int> slot_of_column_;  // -1 for an excluded column
  std::shared_ptr<const json::RowLayout> layout_;
  std::vector<db::Value> values_;
};

}  // namespace oracle
