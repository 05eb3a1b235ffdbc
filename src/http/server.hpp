#pragma once
// Server: the HTTP/1.1 server of the service. Start listens and serves until
// Shutdown; handlers run on a bounded pool of worker threads (they may block),
// except those the non-blocking test picks out: these run at once on the
// thread that did the network I/O, which saves two thread switches a request.
//
//   http::Server server(settings, [&router](http::RequestContext& c) { router.Serve(c); },
//                       [&router](http::Request& r) { return router.RunsWithoutBlocking(r); },
//                       [&router](http::Request& r) { return router.StreamsBody(r); });
//   server.SetFaultReporter([&](const std::string& report) { log.Error(report); });
//   // serving task:
//   core::Error err = server.Start(run_ctx, [&](std::uint16_t) {
//     log.Info("HTTP server listening on " + server.Address());
//   });                                   // blocks; always returns an error
//   // stop hook:
//   core::Error err = server.Shutdown(hook_ctx);
//
// Every request's context derives from the run context given to Start, so
// ending the run context ends every request in progress at once; it also ends
// when the client closes its connection while the chain runs, and when the
// chain has returned.
//
// Request bodies are read whole before the chain runs, except for requests
// the streaming test picks out: their chain runs (on a worker) as soon as the
// head has arrived and reads the body through RequestContext::Body(), each
// read waiting for the next piece from the client. A connection whose body
// was not read to its end is closed after the answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/request_context.hpp"

namespace http {

struct ServerSettings {
  std::string host;  // empty: every interface
  int port = 0;      // 0: a free port (see the listening callback of Start)
  // The time limit for reading a whole request, head and body, counted from
  // the end of the previous answer on a kept-alive connection; zero or less:
  // none. A request that takes longer is cut off.
  std::chrono::nanoseconds read_timeout{0};
  // The time limit for a client that takes no byte of an answer on its way:
  // the connection is closed and the request's context ends. A client that
  // keeps taking bytes, however slowly, is never cut off. Zero or less: none.
  std::chrono::nanoseconds write_timeout{0};
  // The largest header block in MiB, answered with 431 beyond; zero or less: 1 MiB.
  int max_header_size_mib = 0;
  // Handlers that may block run on at most this many threads at once;
  // further requests wait their turn, while those that never block are still
  // served.
  int max_blocking_handlers = 256;
};

// The inner error of Start once the server is closed: "http: Server closed".
const core::Error& ServerClosed();

class Server {
 public:
  using ListeningFunc = std::function<void(std::uint16_t port)>;
  using FaultFunc = std::function<void(const std::string& report)>;
  // True for a request whose handler chain never waits for anything and
  // streams nothing. Without it every chain runs on a worker thread.
  using NonBlockingFunc = std::function<bool(Request& request)>;
  // True for a request whose handlers read its body as a stream; the request
  // they see has its method, target, path, query and headers, but no body.
  using StreamsBodyFunc = std::function<bool(Request& request)>;

  Server(ServerSettings settings, HandlerFunc handler, NonBlockingFunc non_blocking = {},
         StreamsBodyFunc streams_body = {});
  // Closes what is left, as a Shutdown whose time is up, and waits for the
  // handlers in progress. Start must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "host:port" as configured.
  std::string Address() const;

  // Receives a report when a handler throws: the client's connection is then
  // dropped and the server goes on. Set before Start.
  void SetFaultReporter(FaultFunc report);

  // Listens, calls on_listening with the bound port and serves until Shutdown
  // closes the server. Returns the failure to listen or, once closed,
  // ServerClosed(), wrapped with "HttpServer Start ListenAndServe failed".
  core::Error Start(const core::Context& run_ctx, ListeningFunc on_listening = {});

  // How long handlers whose requests a Shutdown cancelled get to answer so
  // before their connections close.
  static constexpr std::chrono::seconds kCancelGrace{1};

  // Stops accepting, closes idle connections and waits for the requests in
  // progress; when ctx ends first, cancels the requests still in progress,
  // closes what is left after kCancelGrace and returns ctx's error. The
  // server does not start again.
  core::Error Shutdown(const core::Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
