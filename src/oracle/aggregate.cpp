#include <unordered_set>

#include "core/duration.hpp"
#include "oracle/plugin_use_case.hpp"
#include "oracle/scan.hpp"
#include "querybuilder/builder.hpp"
#include "querybuilder/render.hpp"

namespace oracle {
namespace {

// A value as the client delivers it, without the date and RAW conversions of row pages.
json::Scalar Delivered(db::Value value) {
  struct {
    json::Scalar operator()(std::monostate) const { return nullptr; }
    json::Scalar operator()(std::string& text) const { return std::move(text); }
    json::Scalar operator()(db::Number& number) const { return std::move(number.text); }
    json::Scalar operator()(double d) const { return d; }
    json::Scalar operator()(db::Bytes& bytes) const { return json::Bytes(bytes.data.begin(), bytes.data.end()); }
    json::Scalar operator()(db::TimePoint& t) const {
      return json::Time{t.year,
                        static_cast<std::uint8_t>(t.month),
                        static_cast<std::uint8_t>(t.day),
                        static_cast<std::uint8_t>(t.hour),
                        static_cast<std::uint8_t>(t.minute),
                        static_cast<std::uint8_t>(t.second),
                        static_cast<std::uint32_t>(t.nanosecond),
                        0};
    }
    json::Scalar operator()(db::Span span) const { return core::FormatDuration(span); }
  } visitor;
  return std::visit(visitor, value);
}

core::Result<json::Rows> ReadAggregateRows(db::Rows& rows) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const auto& column : rows.Columns()) {
    if (!seen.insert(column.name).second) {
      return core::Errorf("the result holds two columns named {}: a row cannot hold both", column.name);
    }
    names.push_back(column.name);
  }
  json::Rows result(std::make_shared<const json::RowLayout>(std::move(names)));
  std::vector<db::Value> values;
  while (rows.Next()) {
    if (core::Error err = rows.Scan(values)) return err;
    auto row = result.AddRow();
    for (std::size_t i = 0; i < values.size(); ++i) row[i] = Delivered(std::move(values[i]));
  }
  if (core::Error err = rows.Err()) return err;
  return result;
}

// Oracle reads the statements in its own dialect.
constexpr std::string_view kDialect = "oracle";

}  // namespace

core::Result<wire::GetAggregateResponse> useCase::Aggregate(const core::Context& ctx,
                                                           const wire::GetAggregateRequest& request) const {
  auto statement = querybuilder::BuildAggregate(kDialect, querybuilder::ReqRuleGroupToRuleGroup(request.rule_group));
  if (!statement) return statement.error();
  auto sql = querybuilder::ToSQL(*statement);
  if (!sql) return core::Wrap("plugin_use_case useCase Aggregate ToSQL failed", sql.error());

  auto handle = pluginService_->Connect(ctx, request.connect_fields);
  if (!handle) return handle.error();
  HandleCloser closer(*pluginService_, *handle, ctx);

  auto result = OnStatementThread<json::Rows>(
      ctx, *handle, [handle = *handle, sql = std::move(*sql)](const core::Context& ctx) -> core::Result<json::Rows> {
        auto rows = handle.Query(ctx, sql);
        if (!rows) return rows.error();
        return ReadAggregateRows(*rows);
      });
  if (!result) return result.error();
  wire::GetAggregateResponse response;
  if (!result->empty()) response.rows = std::move(*result);
  return response;
}

core::Result<wire::CountAggregateResponse> useCase::CountAggregate(const core::Context& ctx,
                                                                  const wire::CountAggregateRequest& request) const {
  auto statement =
      querybuilder::BuildAggregateCount(kDialect, querybuilder::ReqRuleGroupToRuleGroup(request.rule_group));
  if (!statement) return statement.error();

  auto handle = pluginService_->Connect(ctx, request.connect_fields);
  if (!handle) return handle.error();
  HandleCloser closer(*pluginService_, *handle, ctx);

  // Rendered only now, after connecting, in the order the operation has always had.
  auto sql = querybuilder::ToSQL(*statement);
  if (!sql) return core::Wrap("plugin_use_case useCase CountAggregate ToSQL failed", sql.error());
  auto total = OnStatementThread<std::int64_t>(
      ctx, *handle, [handle = *handle, sql = std::move(*sql)](const core::Context& ctx) {
        return ScanOneInt64(ctx, handle, sql);
      });
  if (!total) return total.error();
  return wire::CountAggregateResponse{*total};
}

}  // namespace oracle
