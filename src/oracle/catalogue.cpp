#include <array>
#include <unordered_map>

#include "oracle/plugin_use_case.hpp"
#include "oracle/scan.hpp"
#include "oracle/statements.hpp"
#include "querybuilder/sql_helpers.hpp"

namespace oracle {
namespace {

// Reads catalogue rows by their result column names.
core::Result<std::vector<querybuilder::CustomSchemeTableList>> ReadCatalogue(db::Rows& rows) {
  constexpr std::array<const char*, 4> kNames = {"table_schema", "table_name", "column_name", "data_type"};
  std::array<int, 4> index{-1, -1, -1, -1};
  const auto& columns = rows.Columns();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    for (std::size_t n = 0; n < kNames.size(); ++n) {
      if (columns[i].name == kNames[n]) index[n] = static_cast<int>(i);
    }
  }
  for (std::size_t n = 0; n < kNames.size(); ++n) {
    if (index[n] < 0) return core::Errorf("missing destination name {} in the catalogue result", kNames[n]);
  }
  auto text = [](const db::Value& value) -> std::string {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    if (const auto* number = std::get_if<db::Number>(&value)) return number->text;
    return {};
  };
  std::vector<querybuilder::CustomSchemeTableList> catalogue;
  std::vector<db::Value> values;
  while (rows.Next()) {
    if (core::Error err = rows.Scan(values)) return err;
    catalogue.push_back({text(values[index[0]]), text(values[index[1]]), text(values[index[2]]),
                         text(values[index[3]])});
  }
  if (core::Error err = rows.Err()) return err;
  return catalogue;
}

}  // namespace

core::Result<wire::TableListResponse> useCase::TableList(const core::Context& ctx,
                                                        const wire::TableListRequest& request) const {
  auto handle = pluginService_->Connect(ctx, request.connect_fields);
  if (!handle) return handle.error();
  HandleCloser closer(*pluginService_, *handle, ctx);

  // The count and the page of the catalogue at once, on two sessions of the handle.
  struct Listed {
    std::int64_t count = 0;
    std::vector<querybuilder::CustomSchemeTableList> catalogue;
  };
  auto listed = std::make_shared<Listed>();
  const std::array<std::int64_t, 2> page{request.offset, request.limit};
  const core::Error err = SideBySide(
      ctx, *pluginService_, *handle,
      [handle = *handle, listed](const core::Context& ctx) -> core::Error {
        auto count = ScanOneInt64(ctx, handle, statements::kTableCount);
        if (!count) return core::Wrap("TableList failed sql ScanOne", count.error());
        listed->count = *count;
        return {};
      },
      [handle = *handle, listed, page](const core::Context& ctx) -> core::Error {
        auto rows = handle.Query(ctx, statements::kTableColumns, page);
        if (!rows) return rows.error();
        auto catalogue = ReadCatalogue(*rows);
        if (!catalogue) return catalogue.error();
        listed->catalogue = std::move(*catalogue);
        return {};
      });
  if (err) return err;

  std::vector<wire::TableListResponseTable> tables;
  for (auto& table : querybuilder::CustomSchemeToTable(listed->catalogue)) {
    std::vector<wire::TableListResponseTableColumn> columns;
    for (auto& column : table.columns) columns.push_back({std::move(column.name), std::move(column.type)});
    tables.push_back({std::move(table.name), std::move(table.scheme), std::move(columns)});
  }
  wire::TableListResponse response;
  response.table = std::move(tables);
  response.count = listed->count;
  return response;
}

}  // namespace oracle
