#include "db/handle.hpp"

#include <string>
#include <vector>

#include "db/connection_string.hpp"
#include "db/pool.hpp"
#include "db/reader.hpp"
#include "db/statement.hpp"

namespace db {
namespace {

// Integers go to the driver as decimal text: Oracle's driver refuses
// SQL_C_SBIGINT, and psqlODBC would cast a typed parameter ("$1::int8"),
// which PostgreSQL's "OFFSET ? ROWS" does not accept.
struct BoundIntegers {
  std::vector<std::string> texts;
  std::vector<SQLLEN> lengths;
};

core::Error BindIntegers(SQLHSTMT stmt, std::span<const std::int64_t> args, BoundIntegers& bound) {
  bound.texts.reserve(args.size());
  bound.lengths.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string& text = bound.texts.emplace_back(std::to_string(args[i]));
    SQLLEN& length = bound.lengths.emplace_back(SQL_NTS);
    if (!SQL_SUCCEEDED(SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                                        SQL_VARCHAR, text.size(), 0, text.data(), static_cast<SQLLEN>(text.size() + 1),
                                        &length))) {
      return odbc::Diagnose(SQL_HANDLE_STMT, stmt, "bind parameter");
    }
  }
  return {};
}

}  // namespace

core::Result<Handle> Handle::Open(std::string_view url, const SessionSettings& settings) {
  auto parts = ParseConnectionUrl(url);
  if (!parts) return parts.error();
  auto connection_string = BuildOdbcConnectionString(settings.odbc_template, *parts);
  if (!connection_string) return connection_string.error();
  return Handle(std::make_shared<detail::Pool>(std::move(*connection_string), settings.setup_statement));
}

core::Error Handle::Ping(const core::Context& ctx) const {
  auto rows = Query(ctx, "SELECT 1 FROM DUAL");
  if (!rows) return rows.error();
  while (rows->Next()) {
  }
  return rows->Err();
}

core::Result<Rows> Handle::Query(const core::Context& ctx, std::string_view sql,
                                 std::span<const std::int64_t> args) const {
  if (ctx.Done()) return ctx.Err();
  auto lease = pool_->Acquire();
  if (!lease) return lease.error();
  auto statement = detail::Statement::Allocate(lease->get());
  if (!statement) {
    lease->Discard();
    return statement.error();
  }
  const SQLHSTMT stmt = statement->get();
  BoundIntegers bound;
  if (auto err = BindIntegers(stmt, args, bound)) return err;
  statement->CancelWhenDone(ctx);
  if (ctx.Done()) return ctx.Err();

  std::vector<SQLWCHAR> text = odbc::Wide(sql);
  const SQLRETURN rc = SQLExecDirectW(stmt, text.data(), SQL_NTS);
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    lease->Discard();
    return ctx.Done() ? ctx.Err() : odbc::Diagnose(SQL_HANDLE_STMT, stmt, "execute");
  }
  return detail::StartReading(ctx, std::move(*lease), std::move(*statement));
}

core::Error Handle::Close() const { return pool_->Close(); }

}  // namespace db
