#include "http/router.hpp"

#include <fmt/format.h>

namespace http {

namespace {

std::string JoinPaths(std::string_view prefix, std::string_view path) {
  if (path.empty()) return std::string(prefix);
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  return path.starts_with('/') ? fmt::format("{}{}", prefix, path) : fmt::format("{}/{}", prefix, path);
}

// The body net/http writes with a redirect to a GET request.
std::string RedirectBody(std::string_view location, int status) {
  std::string escaped;
  for (char c : location) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&#34;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return fmt::format("<a href=\"{}\">{}</a>.\n\n", escaped, status == 301 ? "Moved Permanently" : "Temporary Redirect");
}

}  // namespace

void RouterGroup::Handle(std::string_view method, std::string_view path, std::vector<HandlerFunc> handlers) const {
  router_->Add(method,
               Route{JoinPaths(prefix_, path), std::move(handlers), non_blocking_ && !streams_body_, streams_body_});
}

RouterGroup RouterGroup::Group(std::string_view prefix) const {
  return RouterGroup(*router_, JoinPaths(prefix_, prefix), non_blocking_, streams_body_);
}

RouterGroup RouterGroup::NonBlocking() const { return RouterGroup(*router_, prefix_, true, streams_body_); }

RouterGroup RouterGroup::StreamingBody() const { return RouterGroup(*router_, prefix_, non_blocking_, true); }

void Router::Add(std::string_view method, Route route) {
  auto it = trees_.find(method);
  if (it == trees_.end()) it = trees_.emplace(std::string(method), RouteTree()).first;
  it->second.Add(std::move(route));
}

const Route* Router::Match(Request& request) const {
  if (!request.match) {
    Request::Match& match = request.match.emplace();
    if (auto tree = trees_.find(request.method); tree != trees_.end()) {
      match.route = tree->second.Find(request.path, match.params);
    }
  }
  return request.match->route;
}

bool Router::RunsWithoutBlocking(Request& request) const {
  const Route* route = Match(request);
  return !route || route->non_blocking;
}

bool Router::StreamsBody(Request& request) const {
  const Route* route = Match(request);
  return route && route->streams_body;
}

void Router::Serve(RequestContext& c) const {
  Request& request = c.request_;  // the router keeps its match there
  if (const Route* route = Match(request)) {
    c.Route(route->pattern, std::move(request.match->params), global_, route->handlers);
    c.Next();
    return;
  }
  if (auto tree = trees_.find(request.method); tree != trees_.end() && RedirectTrailingSlash(c, tree->second)) return;
  c.Writer().WriteHeader(404);
  c.Route("", {}, global_, {});
  c.Next();
  // The middlewares may have replaced the writer or answered themselves.
  if (!c.Writer().Written() && c.Writer().Status() == 404) c.Data(404, "text/plain", "404 page not found");
}

bool Router::RedirectTrailingSlash(RequestContext& c, const RouteTree& tree) const {
  const Request& request = c.request();
  std::string_view path = request.path;
  if (path.size() < 2 || !path.ends_with('/')) return false;
  path.remove_suffix(1);
  PathParams ignored;
  if (!tree.Find(path, ignored)) return false;

  std::string_view raw_path = std::string_view(request.target).substr(0, request.target.find('?'));
  raw_path.remove_suffix(raw_path.ends_with('/') ? 1 : 0);
  std::string location(raw_path);
  if (!request.raw_query.empty()) location += "?" + request.raw_query;

  const int status = request.method == "GET" ? 301 : 307;
  c.Writer().Header().Set("Location", location);
  if (request.method == "GET") {
    c.Data(status, "text/html; charset=utf-8", RedirectBody(location, status));
  } else {
    c.Writer().WriteHeader(status);
  }
  return true;
}

}  // namespace http
