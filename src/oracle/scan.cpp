#include "oracle/scan.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "logging/system_logger.hpp"

namespace oracle {
namespace {

core::Result<std::int64_t> ParseInt64(std::string_view text) {
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return core::Errorf("converting \"{}\" to int64: not a whole number in range", text);
  }
  return number;
}

core::Result<std::int64_t> ToInt64(const db::Value& value) {
  if (const auto* number = std::get_if<db::Number>(&value)) return ParseInt64(number->text);
  if (const auto* text = std::get_if<std::string>(&value)) return ParseInt64(*text);
  if (const auto* d = std::get_if<double>(&value); d && std::trunc(*d) == *d && std::abs(*d) < 9.2e18) {
    return static_cast<std::int64_t>(*d);
  }
  return core::NewError("converting the result to int64: unsupported value");
}

}  // namespace

HandleCloser::~HandleCloser() {
  core::Error err = service_.CloseConnect(handle_);
  if (err && log_message_) logging::System().ErrorfWithCtx(ctx_, "{}: {}", *log_message_, err.Text());
}

core::Result<std::int64_t> ScanOneInt64(const core::Context& ctx, const db::Handle& handle, const std::string& sql,
                                        std::span<const std::int64_t> args) {
  auto rows = handle.Query(ctx, sql, args);
  if (!rows) return rows.error();
  if (!rows->Next()) {
    if (core::Error err = rows->Err()) return err;
    return core::NewError("sql: no rows in result set");
  }
  std::vector<db::Value> values;
  if (core::Error err = rows->Scan(values)) return err;
  if (values.size() != 1) return core::Errorf("sql: expected 1 destination argument in Scan, not {}", values.size());
  return ToInt64(values.front());
}

}  // namespace oracle
