#pragma once
// TopicRouterEngine: which handlers a routing key reaches, by the AMQP topic
// rules. Keys and patterns are words separated by dots; in a pattern "*"
// takes exactly one word and "#" zero or more. An empty word is a word like
// any other ("a..b" has three), and the empty key is one empty word.
//
//   TopicRouterEngine engine;
//   engine.AddBinding("orders.*", {audit});
//   engine.AddBinding("orders.#", {store});
//   engine.Route("orders.created");   // audit, store
//
// The chain holds the handler lists of every pattern that matches, in the
// order the search reaches them: at each step "#" before "*" before the
// exact word, and a pattern that ends at a node after the trailing "#" below
// it. A pattern that matches along several paths ("#.#") contributes its
// list once per path.
//
// Filled before use; Route may then be called from many threads at once.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "amqp/delivery_context.hpp"

namespace amqp {

class TopicRouterEngine {
 public:
  // Binds handlers to the pattern, replacing those bound to it before.
  void AddBinding(std::string_view pattern, HandlerChain handlers);
  HandlerChain Route(std::string_view routing_key) const;

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    HandlerChain bindings;
  };
  using Words = std::vector<std::string_view>;

  static void Search(const Node& node, const Words& words, std::size_t first, HandlerChain& chain);

  Node root_;
};

}  // namespace amqp
