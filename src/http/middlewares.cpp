#include "http/middlewares.hpp"

#include <execinfo.h>

#include <algorithm>
#include <ctime>
#include <exception>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/abort.hpp"
#include "logging/system_logger.hpp"
#include "tracing/propagation.hpp"
#include "tracing/span.hpp"
#include "tracing/tracer.hpp"

namespace http {
namespace {

// The request's headers as the trace propagators read them.
class RequestHeaders final : public tracing::HeaderGetter {
 public:
  explicit RequestHeaders(const Headers& headers) : headers_(headers) {}
  std::string Get(std::string_view lower_name) const override {
    std::string joined;
    for (const auto& field : headers_) {
      if (!EqualFold(field.name, lower_name)) continue;
      if (!joined.empty()) joined += ',';
      joined += field.value;
    }
    return joined;
  }

 private:
  const Headers& headers_;
};

std::string ClientIp(const std::string& remote_address) {
  // "ip:port" or "[v6]:port".
  const auto colon = remote_address.rfind(':');
  std::string ip = colon == std::string::npos ? remote_address : remote_address.substr(0, colon);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  return ip;
}

std::string CallStack() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string stack;
  for (int i = 0; i < count && symbols; ++i) stack += fmt::format("{}\n", symbols[i]);
  std::free(symbols);
  return stack;
}

}  // namespace

HandlerFunc Tracing() {
  return [](RequestContext& c) {
    std::string not_found;
    std::string_view name = c.FullPath();
    if (name.empty()) name = not_found = fmt::format("HTTP {} route not found", c.request().method);
    const core::Context parent = tracing::Extract(c.ctx(), RequestHeaders(c.request().headers));
    auto [ctx, span] = tracing::GetTracer("database-oracle").Start(parent, name, tracing::SpanKind::kServer);
    c.SetCtx(ctx);
    c.Next();
    const int status = c.Writer().Status();
    span->SetAttribute("http.status_code", static_cast<std::int64_t>(status));
    if (status >= 500) span->SetStatus(tracing::StatusCode::kError);
    span->End();
  };
}

std::string formatter(const LogParams& params) {
  // Appended rather than formatted: this runs for every request.
  std::string line;
  line.reserve(64 + params.method.size() + params.path.size() + params.error_message.size() +
               params.response_body.size());
  line += "incoming request | StatusCode=";
  line += std::to_string(params.status_code);
  line += " | Method=";
  line += params.method;
  line += " | Path=";
  line += params.path;
  if (!params.error_message.empty()) {
    line += " | Error=";
    line += params.error_message;
  }
  if (!params.response_body.empty()) {
    line += " | ResponseBody=";
    line += params.response_body;
  }
  return line;
}

core::Error BodyWriter::Write(std::string_view data) {
  body_.append(data);
  return ResponseWriterWrapper::Write(data);
}

HandlerFunc LogMiddleware(LoggerConfig config) {
  return [config = std::move(config)](RequestContext& c) {
    const auto start = std::chrono::steady_clock::now();
    const Request& request = c.request();
    const BodyWriter* body_writer = config.with_response ? &c.WrapWriter<BodyWriter>() : nullptr;

    c.Next();

    if (std::find(config.skip_paths.begin(), config.skip_paths.end(), request.path) != config.skip_paths.end()) {
      return;
    }
    LogParams params;
    params.request = &request;
    params.time_stamp = std::chrono::system_clock::now();
    params.latency = std::chrono::steady_clock::now() - start;
    params.status_code = c.Writer().Status();
    params.client_ip = ClientIp(request.remote_address);
    params.method = request.method;
    params.path = request.raw_query.empty() ? request.path : request.path + "?" + request.raw_query;
    params.error_message = c.ErrorsText();
    params.body_size = c.Writer().Size();
    if (body_writer) params.response_body = body_writer->Body();

    const logging::Level level = params.error_message.empty() ? logging::Level::kInfo : logging::Level::kError;
    logging::System().LogWithCtx(c.ctx(), level, config.formatter(params));
  };
}

void Recovery(RequestContext& c, const std::string&) {
  if (!c.Writer().Written()) c.Data(500, "application/json; charset=utf-8", R"({"Message":"internal server error"})");
  c.Abort();
}

HandlerFunc RecoveryMiddleware() {
  return [](RequestContext& c) {
    try {
      c.Next();
    } catch (...) {
      const std::string fault = core::FaultText(std::current_exception());
      const std::time_t now = std::time(nullptr);
      const std::string report = fmt::format("[Recovery] {:%Y/%m/%d - %H:%M:%S} panic recovered:\n{}\n{}",
                                             fmt::localtime(now), fault, CallStack());
      // One record per line, as the router's own output goes to the log.
      auto writer = logging::System().WriterLevel(logging::Level::kInfo);
      writer.Write(report);
      Recovery(c, fault);
    }
  };
}

}  // namespace http
