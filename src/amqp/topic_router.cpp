#include "amqp/topic_router.hpp"

namespace amqp {
namespace {

constexpr std::string_view kOneWord = "*";
constexpr std::string_view kAnyWords = "#";

// Every dot separates two words: "" is one empty word, "a." is "a" and "".
std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  for (;;) {
    const std::size_t dot = text.find('.');
    words.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return words;
    text.remove_prefix(dot + 1);
  }
}

template <typename Node>
const Node* Child(const Node& node, std::string_view word) {
  auto it = node.children.find(word);
  return it == node.children.end() ? nullptr : it->second.get();
}

}  // namespace

void TopicRouterEngine::AddBinding(std::string_view pattern, HandlerChain handlers) {
  Node* node = &root_;
  for (std::string_view word : SplitWords(pattern)) {
    auto it = node->children.find(word);
    if (it == node->children.end()) it = node->children.emplace(std::string(word), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  node->bindings = std::move(handlers);
}

HandlerChain TopicRouterEngine::Route(std::string_view routing_key) const {
  HandlerChain chain;
  Search(root_, SplitWords(routing_key), 0, chain);
  return chain;
}

// Appends to chain the handlers of every pattern below node that matches
// words[first...].
void TopicRouterEngine::Search(const Node& node, const Words& words, std::size_t first, HandlerChain& chain) {
  const Node* any_words = Child(node, kAnyWords);
  if (first == words.size()) {
    // A trailing "#" takes no word.
    if (any_words) Search(*any_words, words, first, chain);
    chain.insert(chain.end(), node.bindings.begin(), node.bindings.end());
    return;
  }
  if (any_words) {
    for (std::size_t taken = first; taken <= words.size(); ++taken) Search(*any_words, words, taken, chain);
  }
  if (const Node* one_word = Child(node, kOneWord)) Search(*one_word, words, first + 1, chain);
  if (const Node* exact = Child(node, words[first])) Search(*exact, words, first + 1, chain);
}

}  // namespace amqp
