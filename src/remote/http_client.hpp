#pragma once
// The one HTTP client through which the service calls the platform's other
// services. A request passes through a chain of transports, outermost first:
// tracing (a client span, its trace context written into the headers),
// logging (one line per completed exchange, unless its path is skipped) and
// the network (libcurl, connections kept alive and reused).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/reader.hpp"
#include "core/result.hpp"
#include "http/headers.hpp"
#include "remote/logger.hpp"

namespace remote {

struct Request {
  std::string method = "GET";
  std::string url;
  http::Headers headers;
  std::string body;
  // Sent instead of `body` when set, read while the request goes out and sent
  // in chunks, so that a large body never sits whole in memory. Read once:
  // a failed exchange may have consumed part of it. A failure to read it
  // fails the exchange with that failure.
  std::shared_ptr<core::Reader> body_stream;
  // Leaves the answer's body unread: Response::body_stream reads it.
  bool stream_response = false;
  // Ends the exchange when it ends; log lines carry its trace identifiers.
  core::Context ctx = core::Context::Background();
};

struct Response {
  int status_code = 0;
  std::string status;  // code and reason phrase as received: "200 OK"
  http::Headers headers;
  std::string body;
  // With Request::stream_response, instead of `body`: the body as it
  // arrives, at most a piece of it held in memory. The caller must close it;
  // it fails once the request's context has ended.
  std::shared_ptr<core::ReadCloser> body_stream;
  // When the header block had arrived, if the transport knows.
  std::optional<std::chrono::steady_clock::time_point> headers_received;
};

// A transport: hands the request on and returns the response. HTTP error
// statuses are responses, not failures.
using RoundTripper = std::function<core::Result<Response>(Request&)>;

struct SkipPaths {
  std::vector<std::string> ok_status;     // not logged when the status is 200
  std::vector<std::string> all_statuses;  // never logged
};

// What a log line of an exchange is made from.
struct LogParams {
  std::string host;  // host and port as the request carries them
  std::string remote_addr;
  std::string url;
  std::string content_type;  // of the request
  std::string method;
  std::string status;
  int status_code = 0;
  std::string response;  // the body, when responses are logged
  std::chrono::nanoseconds duration{};
};

using Formatter = std::function<std::string(const LogParams&)>;

struct LoggerConfig {
  const Logger* logger = nullptr;  // none: no logging layer; must outlive the client
  Formatter formatter;             // none: DefaultLogText
  SkipPaths skip_paths;
  bool with_response = false;
};

// The nine values in their declared order, separated by blanks, in braces.
std::string DefaultLogText(const LogParams& params);

// "client request | Duration=... | Status=... | Method=... | URL=...", then the
// response body and the remote address when there are any.
std::string ClientRequestText(const LogParams& params);

// The logging layer around next; next itself when the config has no logger.
RoundTripper NewTransport(RoundTripper next, LoggerConfig config);

struct NetworkSettings {
  // Connections kept open for reuse while no request needs them.
  std::size_t max_idle_connections = 100;
};

// Talks HTTP through libcurl: proxies from the standard environment
// variables (never for loopback addresses), HTTP/2 where TLS negotiates it, up
// to 10 redirects followed, no cookie store, no overall time limit (a request
// lasts as long as the peer and its context allow; connecting gives up after
// 30 seconds). A request whose context ends stops at once and fails with the
// context's error. A streamed answer keeps its connection until it is closed.
RoundTripper NetworkTransport(NetworkSettings settings = {});

class Client {
 public:
  explicit Client(RoundTripper transport) : transport_(std::move(transport)) {}

  core::Result<Response> Do(Request request) const { return transport_(request); }

  const RoundTripper& Transport() const { return transport_; }
  void SetTransport(RoundTripper transport) { transport_ = std::move(transport); }

 private:
  RoundTripper transport_;
};

using Option = std::function<void(Client&)>;

// Replaces the client's transport by the logging layer around it.
Option WithLogger(LoggerConfig config);
// Wraps the client's transport in a client span whose trace context (and the
// baggage of the request's context) is written into the request headers.
Option WithTraceInjection();

class HTTPClientService {
 public:
  explicit HTTPClientService(Client client) : client_(std::move(client)) {}
  const Client& GetClient() const { return client_; }

 private:
  Client client_;
};

// The network transport with its defaults, then the options in order.
std::shared_ptr<HTTPClientService> NewHTTPClientService(const std::vector<Option>& options);

}  // namespace remote
