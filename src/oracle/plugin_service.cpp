#include "oracle/plugin_service.hpp"

#include <cctype>
#include <charconv>
#include <limits>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "db/database_error.hpp"
#include "db/destination.hpp"
#include "logging/system_logger.hpp"
#include "oracle/scan.hpp"
#include "wire/service_error.hpp"

namespace oracle {
namespace {

// Names as the client reports them; compared whole and with letter case.
const std::unordered_set<std::string_view> kNumberTypes = {"NUMBER", "DOUBLE", "IBDouble", "IBFloat"};
const std::unordered_set<std::string_view> kDateTypes = {"DATE", "TimeStampDTY", "TimeStampTZ_DTY",
                                                         "TIMESTAMP WITH LOCAL TIME ZONE"};
const std::unordered_set<std::string_view> kExcludedTypes = {"BLOB", "BFILE", "OBJECT"};

// A decimal integer with an optional sign; anything else is 0, and a number
// beyond the 64-bit range the nearest limit.
std::int64_t ParsePort(std::string_view text) {
  text = core::Trim(text);
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (end != text.data() + text.size()) {
    if (ec != std::errc::result_out_of_range) return 0;
    // from_chars stops at the first non-digit even when out of range: check the rest.
    for (const char* p = end; p != text.data() + text.size(); ++p) {
      if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    }
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// A URL path segment: unreserved characters and "$&+:=@" stay, every other byte is %XX.
std::string EscapePathSegment(std::string_view text) {
  static constexpr std::string_view kKept = "-_.~$&+:=@";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) && byte < 0x80) {
      out += c;
    } else if (kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::string BuildDsn(const FieldValues& connect_fields) {
  const std::string host = FieldValueOf(connect_fields, "host");
  const std::int64_t port = ParsePort(FieldValueOf(connect_fields, "port"));
  const std::string host_part =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  return fmt::format("oracle://{}:{}@{}/{}", EscapePathSegment(FieldValueOf(connect_fields, "login")),
                     EscapePathSegment(FieldValueOf(connect_fields, "password")), host_part,
                     EscapePathSegment(FieldValueOf(connect_fields, "database")));
}

core::Error CloseHandle(const std::optional<db::Handle>& handle) {
  if (!handle) return {};
  return core::Wrap("module_service moduleService CloseConnect Close failed", handle->Close());
}

// Opens from the connection string, then pings: a session of the pool, or a
// new login for kAfresh. ctx bounds the wait for the session.
core::Result<db::Handle> OpenAndPing(const core::Context& ctx, const db::SessionPool& sessions,
                                     const FieldValues& connect_fields, SessionReuse reuse) {
  const std::string dsn = BuildDsn(connect_fields);
  auto handle = reuse == SessionReuse::kPooled ? sessions.Open(dsn) : sessions.OpenAfresh(dsn);
  if (!handle) return wire::NewBadRequest("bad credentials", handle.error());
  if (core::Error ping = handle->Ping(ctx)) {
    if (core::Error close = CloseHandle(*handle)) {
      logging::System().Errorf("plugin_service pluginService connect CloseConnect failed: {}", close.Text());
    }
    // Refused at once (the host has no room left, or is known dead), or timed out.
    if (core::As<db::DestinationBusy>(ping) || core::As<db::DestinationDown>(ping) ||
        core::Is(ping, db::ErrLoginTimedOut())) {
      return ping;
    }
    return wire::NewBadRequest("connect failed", ping);
  }
  return *handle;
}

}  // namespace

const core::Error& ErrConnectTimeout() {
  static const core::Error err = core::NewError("bad credentials or connect timeout");
  return err;
}

bool FailedAtTheDatabase(const core::Error& err) {
  if (const auto* database = core::As<db::DatabaseError>(err)) return !database->SqlState().starts_with("IM");
  // A host that was full is answered 503 by a service error made afresh
  // (Unavailable), which no other failure of this service answers with.
  const auto* answered = core::As<wire::ServiceError>(err);
  const bool host_full = answered != nullptr && answered->type == wire::kServiceUnavailable;
  return host_full || core::Is(err, ErrConnectTimeout()) || core::Is(err, db::ErrLoginTimedOut()) ||
         core::As<db::DestinationDown>(err) != nullptr || core::As<db::DestinationBusy>(err) != nullptr;
}

pluginService::pluginService(std::shared_ptr<const db::SessionPool> sessions, std::chrono::nanoseconds connect_limit)
    : sessions_(std::move(sessions)), connect_limit_(connect_limit) {}

std::string FieldValueOf(const FieldValues& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (field.name == name) return field.value;
  }
  return {};
}

std::string pluginService::GetDSN(const FieldValues& connect_fields) const { return BuildDsn(connect_fields); }

std::string pluginService::PrepareSql(const FieldValues& query_fields) const {
  const std::string sql = FieldValueOf(query_fields, "sql");
  std::string_view statement = core::Trim(sql);
  while (!statement.empty() && statement.back() == ';') statement.remove_suffix(1);
  return std::string(statement);
}

std::string pluginService::Subquery(std::string_view statement) const { return fmt::format("({}) t ", statement); }

wire::ColumnType pluginService::DetectBaseType(std::string_view type_name) const {
  if (kNumberTypes.count(type_name)) return wire::ColumnTypeNumber;
  if (kDateTypes.count(type_name)) return wire::ColumnTypeDate;
  return wire::ColumnTypeString;
}

bool pluginService::ExcludeType(std::string_view type_name) const { return kExcludedTypes.count(type_name) > 0; }

core::Error pluginService::CloseConnect(const std::optional<db::Handle>& handle) const { return CloseHandle(handle); }

template <typename Wait>
core::Error pluginService::WithinConnectLimit(const core::Context& ctx, Wait wait) const {
  auto [wait_ctx, cancel] = connect_limit_.count() > 0 ? core::WithTimeout(ctx, connect_limit_) : core::WithCancel(ctx);
  const core::Error err = wait(wait_ctx);
  const bool timed_out = wait_ctx.Done();
  cancel();
  if (!err) return {};
  if (ctx.Done()) return ctx.Err();
  if (timed_out) return ErrConnectTimeout();
  // A login that timed out at the driver, and one to a host whose logins fail
  // fast, answer as the wait that timed out.
  if (core::Is(err, db::ErrLoginTimedOut()) || core::As<db::DestinationDown>(err)) {
    return core::Wrap(err.Text(), ErrConnectTimeout());
  }
  if (core::As<db::DestinationBusy>(err)) return Unavailable(err);
  return core::Wrap("connection_service connService Connect Open failed", err);
}

core::Result<db::Handle> pluginService::Connect(const core::Context& ctx, const FieldValues& connect_fields,
                                                SessionReuse reuse) const {
  std::optional<db::Handle> handle;
  const core::Error err = WithinConnectLimit(ctx, [&](const core::Context& wait_ctx) -> core::Error {
    auto opened = OpenAndPing(wait_ctx, *sessions_, connect_fields, reuse);
    if (!opened) return opened.error();
    handle.emplace(std::move(*opened));
    return {};
  });
  if (err) return err;
  return std::move(*handle);
}

core::Error pluginService::Reserve(const core::Context& ctx, const db::Handle& handle) const {
  return WithinConnectLimit(ctx, [&](const core::Context& wait_ctx) { return handle.Reserve(wait_ctx); });
}

}  // namespace oracle
