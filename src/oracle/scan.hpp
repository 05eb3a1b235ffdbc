#pragma once
// Small helpers the operations share around a handle: closing it on every
// way out, and reading a single integer result.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/result.hpp"
#include "db/handle.hpp"
#include "oracle/plugin_service.hpp"

namespace oracle {

// Closes the handle when it goes out of scope. With a log message a failure
// to close is logged at level error with the context as "<message>: <error>";
// without one it is ignored.
class HandleCloser {
 public:
  HandleCloser(const pluginService& service, db::Handle handle, core::Context ctx,
               std::optional<std::string_view> log_message = std::nullopt)
      : service_(service), handle_(std::move(handle)), ctx_(std::move(ctx)), log_message_(log_message) {}
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  ~HandleCloser();

 private:
  const pluginService& service_;
  db::Handle handle_;
  core::Context ctx_;
  std::optional<std::string_view> log_message_;
};

// Runs the statement and reads the first column of its first row as a signed
// 64-bit integer (the value may arrive as decimal text or as a number).
core::Result<std::int64_t> ScanOneInt64(const core::Context& ctx, const db::Handle& handle, const std::string& sql,
                                        std::span<const std::int64_t> args = {});

}  // namespace oracle
