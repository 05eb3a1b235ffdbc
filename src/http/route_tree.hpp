#pragma once
// The routes of one method, as a tree of path segments. A segment is static
// text, ":name" (one non-empty segment) or "*name" (the rest of the path, a
// leading "/" included; last in a pattern). Static segments win over a
// parameter, a parameter over a catch-all; matching backs up when a branch
// leads nowhere. Internal to the router.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_context.hpp"

namespace http {

struct Route {
  std::string pattern;
  std::vector<HandlerFunc> handlers;
  // The chain never blocks: it may run on the thread that read the request.
  bool non_blocking = false;
  // The body reaches the handlers as a stream, read as they ask for it.
  bool streams_body = false;
};

class RouteTree {
 public:
  RouteTree();
  ~RouteTree();
  RouteTree(RouteTree&&) noexcept;
  RouteTree& operator=(RouteTree&&) noexcept;

  // pattern begins with "/". Raises core::Abort for a nameless parameter, a
  // catch-all before the end, a duplicate, or a parameter whose name differs
  // from the one already at its place.
  void Add(Route route);

  // The route matching path, its parameters in params; nullptr when none matches.
  const Route* Find(std::string_view path, PathParams& params) const;

 private:
  struct Node;
  static const Route* Match(const Node& node, std::span<const std::string_view> segments, PathParams& params);

  std::unique_ptr<Node> root_;
};

}  // namespace http
