#include "http/rest_service.hpp"

#include "json/writer.hpp"
#include "logging/system_logger.hpp"
#include "tracing/span_context.hpp"
#include "wire/service_error.hpp"

namespace http {
namespace {

void WriteValidationErrors(json::Writer& w, const wire::ValidationErrors& errors) {
  w.BeginObject();
  for (const auto& [path, field] : errors) {
    w.Key(path);
    w.BeginObject();
    w.Key("key");
    w.String(field.key);
    w.Key("condition");
    w.String(field.condition);
    w.EndObject();
  }
  w.EndObject();
}

// The ResponseError body: "error" left out when there is no source, "errors"
// when there are no details.
std::string ServiceErrorBody(const wire::ServiceError& err, const std::string& trace_id) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("code");
  w.String(err.type);
  w.Key("httpCode");
  w.Int(err.http_code);
  w.Key("title");
  w.String(err.title);
  w.Key("message");
  w.String(err.message);
  if (const std::string source = err.source.Text(); !source.empty()) {
    w.Key("error");
    w.String(source);
  }
  if (err.errors) {
    w.Key("errors");
    WriteValidationErrors(w, *err.errors);
  }
  w.Key("traceID");
  w.String(trace_id);
  w.EndObject();
  return body;
}

// The body of an error that is no service error: the internal service error
// record itself, written under its field names. Its source is written as an
// object of the error's public fields, which wrapped errors do not have.
constexpr std::string_view kInternalErrorBody =
    R"({"code":"internal server error","Title":"Internal server error","Message":"unhandled server error",)"
    R"("HttpCode":500,"SourceError":{},"Errors":null})";

}  // namespace

core::Error RestService::ValidationFailure(core::Result<wire::ValidationErrors> failures) {
  if (!failures) return wire::NewServiceError(wire::kBadRequest, wire::kBadRequestTitle, "validation error", 400,
                                              failures.error());
  if (failures->empty()) return {};
  return wire::NewValidationError("validation error", std::move(*failures));
}

void RestService::ResponseError(RequestContext& c, const core::Error& err) const {
  logging::System().ErrorfWithCtx(c.ctx(), "rest-service ResponseError: {}", err.Text());
  const auto* service_error = core::As<wire::ServiceError>(err);
  const int status = service_error ? service_error->http_code : 500;
  if (status >= 500 && classify_) RecordFailureCause(c, classify_(err));
  if (service_error) {
    // Refused for want of room: the caller may try again in a moment.
    if (status == 503) c.Writer().Header().Set("Retry-After", "1");
    c.Data(status, kJsonContentType, ServiceErrorBody(*service_error, tracing::TraceIdText(c.ctx())));
  } else {
    c.Data(500, kJsonContentType, kInternalErrorBody);
  }
  c.Abort();
}

}  // namespace http
