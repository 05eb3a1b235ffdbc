#pragma once
// RequestContext: one request on its way through the handler chain. Handlers
// and middlewares receive it, read the request, pass values to each other,
// run the rest of the chain (Next) or stop it (Abort), and answer through
// the response writer. It belongs to the one thread that runs the chain.

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/reader.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace http {

class RequestContext;
class Router;

using HandlerFunc = std::function<void(RequestContext&)>;
// Path parameters in the order of the route pattern: name without ":" or "*", value.

class RequestContext {
 public:
  // body_stream: the body still on its way, for a route that streams it;
  // none when the server read it whole into the request.
  RequestContext(Request&& request, core::Context ctx, std::shared_ptr<ResponseWriter> writer,
                 std::shared_ptr<core::Reader> body_stream = nullptr);
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  const Request& request() const { return request_; }
  // The request body as a stream: read from the connection as the handler
  // asks for it when the route streams its body, else from request().body.
  core::Reader& Body() const;

  // The request's context: it ends when the client goes away, when the chain
  // has returned, or when the server's base context ends. A middleware may
  // replace it by a descendant (one that carries a span, for example).
  const core::Context& ctx() const { return ctx_; }
  void SetCtx(core::Context ctx) { ctx_ = std::move(ctx); }

  // The value of a path parameter; empty when the route has no such parameter.
  std::string_view Param(std::string_view name) const;
  const PathParams& Params() const { return params_; }
  // The pattern of the route that matched ("/api/v1/archive/:id/download");
  // empty when no route matched.
  std::string_view FullPath() const { return full_path_; }

  // Values that handlers of one request hand to each other.
  void Set(std::string key, std::any value);
  // The value stored under key, or nullptr.
  const std::any* Get(std::string_view key) const;
  const std::map<std::string, std::any, std::less<>>& Keys() const { return keys_; }

  // Attaches an error to the request for the middlewares to report; the
  // client does not see it.
  void Error(core::Error err);
  const std::vector<core::Error>& Errors() const { return errors_; }
  // "Error #01: <text>\n" for each attached error, numbered from 01; empty without any.
  std::string ErrorsText() const;

  // Runs the rest of the chain; returns when it has finished.
  void Next();
  // Keeps the handlers after the current one from running; the ones that
  // called Next still finish their own work after it returns.
  void Abort();
  bool IsAborted() const;

  ResponseWriter& Writer() const { return *writer_; }
  // Replaces the writer by W, built from the current writer and args; W
  // wraps the current writer (see ResponseWriterWrapper).
  template <typename W, typename... Args>
  W& WrapWriter(Args&&... args) {
    auto wrapper = std::make_shared<W>(writer_, std::forward<Args>(args)...);
    writer_ = wrapper;
    return *wrapper;
  }

  // Answers with the status, a Content-Type and the body.
  core::Error Data(int status, std::string_view content_type, std::string_view body);

 private:
  friend class Router;
  // Installs the chain of the matched route (global middlewares first) and
  // what the match found.
  void Route(std::string_view full_path, PathParams params, std::span<const HandlerFunc> global,
             std::span<const HandlerFunc> route);

  Request request_;
  mutable std::shared_ptr<core::Reader> body_;
  core::Context ctx_;
  std::shared_ptr<ResponseWriter> writer_;
  std::string_view full_path_;  // the router's own, which outlives every request
  PathParams params_;
  std::map<std::string, std::any, std::less<>> keys_;
  std::vector<core::Error> errors_;
  std::span<const HandlerFunc> global_;
  std::span<const HandlerFunc> route_;
  std::size_t index_ = 0;  // the handler that runs now, counted from 1; 0 before the first
};

}  // namespace http
