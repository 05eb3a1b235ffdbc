#pragma once
// Router: maps a method and a path to a chain of handlers.
//
//   http::Router router;
//   router.Use(Tracing, Metrics);                      // every request, unmatched ones included
//   router.Get("/api/health-check", HealthCheck);
//   auto v1 = router.Group("/api/v1");
//   v1.Post("/load-data", LoadDataMiddleware, LoadData);  // run in this order
//   v1.Post("/archive/:id/download", Download);          // c.Param("id")
//   router.Get("/swagger/*any", Swagger);               // c.Param("any") == "/index.html"
//   router.NonBlocking().Get("/api/v1/info", Info);     // never waits: may run on an I/O thread
//   v1.StreamingBody().Post("/export", Export);          // reads c.Body() while it arrives
//   http::Server server(settings, [&router](http::RequestContext& c) { router.Serve(c); },
//                       [&router](http::Request& r) { return router.RunsWithoutBlocking(r); },
//                       [&router](http::Request& r) { return router.StreamsBody(r); });
//
// A request is matched first; then the global middlewares run, then the
// route's handlers, so the middlewares already see FullPath(). A request that
// matches no route (whatever its method) runs the global middlewares with
// status 404 and gets the plain-text body "404 page not found" unless they
// wrote something else. A path with a trailing slash that matches a route
// without it is redirected there (301 for GET, 307 otherwise) at once,
// without running the middlewares.
//
// Routes and middlewares are added before serving starts; serving only reads.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_context.hpp"
#include "http/route_tree.hpp"

namespace http {

class RouterGroup {
 public:
  // Raises core::Abort for a malformed or duplicate pattern: routes are fixed
  // at start-up, so a bad one is a programming error.
  void Handle(std::string_view method, std::string_view path, std::vector<HandlerFunc> handlers) const;

  template <typename... Handlers>
  void Get(std::string_view path, Handlers&&... handlers) const {
    Handle("GET", path, {HandlerFunc(std::forward<Handlers>(handlers))...});
  }
  template <typename... Handlers>
  void Post(std::string_view path, Handlers&&... handlers) const {
    Handle("POST", path, {HandlerFunc(std::forward<Handlers>(handlers))...});
  }

  // Routes whose paths begin with this group's prefix and then prefix.
  RouterGroup Group(std::string_view prefix) const;
  // The same group for routes whose handlers never wait (no database, no
  // stream, no sleeping): the server may run them on its I/O threads.
  RouterGroup NonBlocking() const;
  // The same group for routes whose handlers read the request body as a
  // stream (uploads of any size): the server hands them the request as soon
  // as its head has arrived. They always run on a worker thread.
  RouterGroup StreamingBody() const;

 private:
  friend class Router;
  RouterGroup(Router& router, std::string prefix, bool non_blocking, bool streams_body)
      : router_(&router), prefix_(std::move(prefix)), non_blocking_(non_blocking), streams_body_(streams_body) {}

  Router* router_;
  std::string prefix_;
  bool non_blocking_;
  bool streams_body_;
};

class Router : public RouterGroup {
 public:
  Router() : RouterGroup(*this, "", false, false) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  template <typename... Handlers>
  void Use(Handlers&&... middlewares) {
    (global_.emplace_back(std::forward<Handlers>(middlewares)), ...);
  }

  // Runs the request through the matched chain (see above).
  void Serve(RequestContext& c) const;

  // Whether serving the request never blocks: its route was added through
  // NonBlocking(), or no route matches (the 404 and the redirect only run the
  // global middlewares, which must never block).
  bool RunsWithoutBlocking(Request& request) const;
  // Whether the request's route was added through StreamingBody().
  bool StreamsBody(Request& request) const;

 private:
  friend class RouterGroup;
  void Add(std::string_view method, Route route);
  // The route the request's method and path match, or nullptr; looked up on
  // the first call and kept in the request.
  const Route* Match(Request& request) const;
  // Answers a redirect when the path without its trailing slash has a route.
  bool RedirectTrailingSlash(RequestContext& c, const RouteTree& tree) const;

  std::vector<HandlerFunc> global_;
  std::map<std::string, RouteTree, std::less<>> trees_;  // by method
};

}  // namespace http
