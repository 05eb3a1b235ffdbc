#pragma once
// Server: the HTTP/1.1 server of the service. Start listens and serves until
// Shutdown; handlers run on a bounded pool of worker threads (they may block),
// except those the non-blocking test picks out: these run at once on the
// thread that did the network I/O, which saves two thread switches a request.
// A request that finds every worker busy and the queue full is answered 503
// at once, without its handlers (see ServerSettings::max_queued_requests).
//
//   http::Server server(settings, [&router](http::RequestContext& c) { router.Serve(c); },
//                       [&router](http::Request& r) { return router.RunsWithoutBlocking(r); },
//                       [&router](http::Request& r) { return router.StreamsBody(r); });
//   server.SetFaultReporter([&](const std::string& report) { log.Error(report); });
//   // serving task:
//   core::Error err = server.Start(requests_parent, [&](std::uint16_t) {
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
#include <cstddef>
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
  // The time limit for reading a request's head, counted from its first
  // byte, or from the accept for a connection's first request, so that a
  // client that connects and says nothing, or sends its head a byte at a
  // time, holds its connection no longer. Zero or less: read_timeout's.
  std::chrono::nanoseconds read_header_timeout{0};
  // The time limit for reading a whole request, head and body, counted as
  // the head's; zero or less: none. A request that takes longer is cut off.
  std::chrono::nanoseconds read_timeout{0};
  // How long a kept-alive connection waits for the first byte of its next
  // request before it is closed; zero or less: read_timeout's.
  std::chrono::nanoseconds idle_timeout{0};
  // The time limit for a client that takes no byte of an answer on its way:
  // the connection is closed and the request's context ends. A client that
  // keeps taking bytes, however slowly, is never cut off. Zero or less: none.
  std::chrono::nanoseconds write_timeout{0};
  // The largest header block in MiB, answered with 431 beyond; zero or less: 1 MiB.
  int max_header_size_mib = 0;
  // Open connections at most. At the cap the connection idle longest
  // (waiting for a request) is closed to make room; when none is idle,
  // accepting waits until one ends or turns idle, and callers wait in the
  // system's backlog. Zero or less: three quarters of the descriptor limit
  // when the server is made, which leaves the rest to the database sessions,
  // the log file and the broker.
  int max_connections = 0;
  // Handlers that may block run on at most this many threads at once (zero
  // or less: one); further requests wait their turn, while those that never
  // block are still served.
  int handler_threads = 256;
  // Requests waiting for a handler thread at most; one more is answered at
  // once, 503 with Retry-After, instead of waiting without end. Zero or
  // less: no limit.
  int max_queued_requests = 1024;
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
  // The requests' contexts derive from requests_parent: what ends it ends
  // every request in progress.
  core::Error Start(const core::Context& requests_parent, ListeningFunc on_listening = {});

  // The cap on open connections (see ServerSettings::max_connections).
  std::size_t MaxConnections() const;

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
