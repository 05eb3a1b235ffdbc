#include "http/route_tree.hpp"

#include <span>

#include <fmt/format.h>

#include "core/abort.hpp"

namespace http {

struct RouteTree::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::string param_name;
  std::unique_ptr<Node> param;
  std::string catch_all_name;
  std::unique_ptr<Route> catch_all;
  std::unique_ptr<Route> route;
};

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}. Into a buffer that the caller's
// thread keeps, so that matching a request allocates nothing.
void SplitSegments(std::string_view path, std::vector<std::string_view>& segments) {
  segments.clear();
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash + 1);
  }
}

[[noreturn]] void Refuse(std::string_view pattern, std::string_view why) {
  throw core::Abort(fmt::format("http route {}: {}", pattern, why));
}

std::string Join(std::span<const std::string_view> segments) {
  std::string text;
  for (auto segment : segments) {
    text += '/';
    text += segment;
  }
  return text;
}

}  // namespace

RouteTree::RouteTree() : root_(std::make_unique<Node>()) {}
RouteTree::~RouteTree() = default;
RouteTree::RouteTree(RouteTree&&) noexcept = default;
RouteTree& RouteTree::operator=(RouteTree&&) noexcept = default;

void RouteTree::Add(Route added) {
  const std::string pattern = added.pattern;
  auto route = std::make_unique<Route>(std::move(added));
  std::vector<std::string_view> segments;
  SplitSegments(pattern, segments);
  Node* node = root_.get();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string_view segment = segments[i];
    if (segment.starts_with(':')) {
      std::string_view name = segment.substr(1);
      if (name.empty()) Refuse(pattern, "a parameter needs a name");
      if (node->param && node->param_name != name) {
        Refuse(pattern, fmt::format("parameter :{} conflicts with :{}", name, node->param_name));
      }
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      }
      node = node->param.get();
    } else if (segment.starts_with('*')) {
      std::string_view name = segment.substr(1);
      if (name.empty()) Refuse(pattern, "a catch-all needs a name");
      if (i + 1 != segments.size()) Refuse(pattern, "a catch-all must end the path");
      if (node->catch_all) Refuse(pattern, "registered twice");
      node->catch_all_name = name;
      node->catch_all = std::move(route);
      return;
    } else {
      auto& child = node->statics[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  if (node->route) Refuse(pattern, "registered twice");
  node->route = std::move(route);
}

const Route* RouteTree::Find(std::string_view path, PathParams& params) const {
  if (!path.starts_with('/')) return nullptr;
  thread_local std::vector<std::string_view> segments;
  SplitSegments(path, segments);
  return Match(*root_, segments, params);
}

const Route* RouteTree::Match(const Node& node, std::span<const std::string_view> segments, PathParams& params) {
  if (segments.empty()) return node.route.get();
  const std::string_view segment = segments.front();
  if (auto it = node.statics.find(segment); it != node.statics.end()) {
    if (const Route* route = Match(*it->second, segments.subspan(1), params)) return route;
  }
  if (node.param && !segment.empty()) {
    params.emplace_back(node.param_name, segment);
    if (const Route* route = Match(*node.param, segments.subspan(1), params)) return route;
    params.pop_back();
  }
  if (node.catch_all) {
    params.emplace_back(node.catch_all_name, Join(segments));
    return node.catch_all.get();
  }
  return nullptr;
}

}  // namespace http
