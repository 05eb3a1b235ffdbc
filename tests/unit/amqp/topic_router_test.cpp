#include "amqp/topic_router.hpp"

#include <gtest/gtest.h>

#include "amqp/router.hpp"

namespace amqp {
namespace {

// The names of the handlers a key reaches, in the order the chain runs them.
std::vector<std::string> Chain(const std::vector<std::pair<std::string, std::string>>& bindings,
                               const std::string& key) {
  std::vector<std::string> ran;
  TopicRouterEngine engine;
  for (const auto& [pattern, name] : bindings) {
    engine.AddBinding(pattern, {[&ran, name](DeliveryContext&) { ran.push_back(name); }});
  }
  DeliveryContext c(core::Context::Background(), Delivery{}, engine.Route(key), false, remote::NopLogger());
  c.Next();
  return ran;
}

TEST(TopicRouterTest, RoutesByTheTopicRules) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> bindings;  // pattern, handler
    std::vector<std::pair<std::string, Names>> keys;             // key, chain
  };
  const Names none;
  const Names h{"h"};
  const Case cases[] = {
      {"* takes exactly one word", {{"a.*.c", "h"}}, {{"a.b.c", h}, {"a.c", none}, {"a.b.b.c", none}, {"a.b.c.d", none}}},
      {"# at the end takes zero or more words", {{"a.#", "h"}}, {{"a", h}, {"a.b", h}, {"a.b.c", h}, {"b.a", none}}},
      {"# in the middle", {{"a.#.c", "h"}}, {{"a.c", h}, {"a.x.y.c", h}, {"a.x.y", none}, {"a.c.d", none}}},
      {"# at the start", {{"#.c", "h"}}, {{"c", h}, {"a.b.c", h}, {"c.a", none}}},
      {"# alone matches every key", {{"#", "h"}}, {{"", h}, {"x", h}, {"x.y.z", h}}},
      {"empty words are words",
       {{"a..c", "h"}},
       {{"a..c", h}, {"a.c", none}, {"a.b.c", none}, {"a...c", none}}},
      {"* takes an empty word", {{"a.*", "h"}}, {{"a.", h}, {"a", none}}},
      {"the empty pattern takes only the empty key", {{"", "h"}}, {{"", h}, {"a", none}}},
      {"no pattern matches", {{"a.b", "h"}, {"*.d", "g"}}, {{"a.c", none}, {"", none}}},
      {"a wildcard comes before the exact word", {{"a.*", "h1"}, {"a.b", "h2"}}, {{"a.b", {"h1", "h2"}}}},
      {"a trailing # comes before its node's own handlers", {{"a", "h1"}, {"a.#", "h2"}}, {{"a", {"h2", "h1"}}}},
      {"# before * before the word",
       {{"a.b", "exact"}, {"*.b", "star"}, {"#", "hash"}},
       {{"a.b", {"hash", "star", "exact"}}}},
      {"a pattern matched along two paths runs twice", {{"#.#", "h"}}, {{"x", {"h", "h"}}}},
      {"binding a pattern again replaces its handlers", {{"a.b", "first"}, {"a.b", "second"}}, {{"a.b", {"second"}}}},
  };
  for (const Case& c : cases) {
    for (const auto& [key, chain] : c.keys) EXPECT_EQ(Chain(c.bindings, key), chain) << c.name << ", key \"" << key << "\"";
  }
}

TEST(TopicRouterTest, AGroupListsEveryPatternRoutedInOrder) {
  Router router;
  RouterGroup& group = router.Group({.name = "x", .kind = "topic"}, {}, {}, {}, {GroupWithWorkers(3)});
  group.Route("a.b", {}).Route("c.#", {}).Route("a.b", {});
  EXPECT_EQ(group.bindings(), (std::vector<std::string>{"a.b", "c.#", "a.b"}));
  EXPECT_EQ(group.workers(), 3);
}

}  // namespace
}  // namespace amqp
