#pragma once
// The middlewares every request passes, outermost first: request tracing,
// the Prometheus request metrics (metrics module), the request log line and
// fault recovery.

#include <functional>
#include <string>
#include <vector>

#include "http/request_context.hpp"
#include "http/response_writer.hpp"

namespace http {

// Starts a server span named by the matched route ("HTTP <method> route not
// found" without one) from the request's trace headers, or under the span of
// the request's context; records the status and ends it afterwards.
HandlerFunc Tracing();

// What the request log middleware gathers about one finished request.
struct LogParams {
  const Request* request = nullptr;
  std::chrono::system_clock::time_point time_stamp;
  int status_code = 0;
  std::chrono::nanoseconds latency{0};
  std::string client_ip;
  std::string method;
  std::string path;           // with "?" and the raw query when there is one
  std::string error_message;  // the request's private errors, "Error #01: ...\n" each
  std::int64_t body_size = -1;
  std::string response_body;  // only when the body is copied
};

// "incoming request | StatusCode=%d | Method=%s | Path=%s", then
// " | Error=%s" and " | ResponseBody=%s" when those are not empty.
std::string formatter(const LogParams& params);

struct LoggerConfig {
  std::function<std::string(const LogParams&)> formatter;
  std::vector<std::string> skip_paths;
  bool with_response = false;
};

// Writes one line per finished request through the system logger, bound to
// the request's context: at level error when the request carries private
// errors, else at info. Paths of skip_paths are not logged.
HandlerFunc LogMiddleware(LoggerConfig config);

// Forwards everything to the writer it wraps and keeps a copy of the body.
class BodyWriter final : public ResponseWriterWrapper {
 public:
  using ResponseWriterWrapper::ResponseWriterWrapper;
  core::Error Write(std::string_view data) override;
  const std::string& Body() const { return body_; }

 private:
  std::string body_;
};

// Turns a fault (an exception) of a later handler into the answer 500
// {"Message":"internal server error"} and a report in the log.
HandlerFunc RecoveryMiddleware();

// Answers the fault: 500 with {"Message":"internal server error"}, and stops the chain.
void Recovery(RequestContext& c, const std::string& fault);

}  // namespace http
