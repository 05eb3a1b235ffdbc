#include "remote/http_client.hpp"

#include <string_view>

#include "tracing/propagation.hpp"
#include "tracing/tracer.hpp"

namespace remote {
namespace {

class RequestHeaders final : public tracing::HeaderSetter {
 public:
  explicit RequestHeaders(http::Headers& headers) : headers_(headers) {}
  void Set(std::string_view name, std::string_view value) override { headers_.Set(name, value); }

 private:
  http::Headers& headers_;
};

// Runs each exchange inside a client span and sends the span's trace context.
class TracingLayer {
 public:
  explicit TracingLayer(RoundTripper next) : next_(std::move(next)) {}

  core::Result<Response> operator()(Request& request) const {
    auto [ctx, span] =
        tracing::GetTracer("remote").Start(request.ctx, "HTTP " + request.method, tracing::SpanKind::kClient);
    RequestHeaders headers(request.headers);
    tracing::Inject(ctx, headers);
    request.ctx = ctx;
    core::Result<Response> response = next_(request);
    if (!response) {
      span->SetStatus(tracing::StatusCode::kError, response.error().Text());
    } else if (response->status_code >= 400) {
      span->SetStatus(tracing::StatusCode::kError);
    }
    span->End();
    return response;
  }

 private:
  RoundTripper next_;
};

}  // namespace

Option WithLogger(LoggerConfig config) {
  return
      [config = std::move(config)](Client& client) { client.SetTransport(NewTransport(client.Transport(), config)); };
}

Option WithTraceInjection() {
  return [](Client& client) { client.SetTransport(TracingLayer(client.Transport())); };
}

std::shared_ptr<HTTPClientService> NewHTTPClientService(const std::vector<Option>& options) {
  Client client(NetworkTransport());
  for (const Option& option : options) option(client);
  return std::make_shared<HTTPClientService>(std::move(client));
}

}  // namespace remote
