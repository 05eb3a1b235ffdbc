#include "amqp/delivery_context.hpp"

#include <gtest/gtest.h>

namespace amqp {
namespace {

DeliveryContext WithBody(std::string body, HandlerChain handlers = {}) {
  Delivery delivery;
  delivery.routing_key = "orders.created";
  delivery.body = std::move(body);
  return DeliveryContext(core::Context::Background(), std::move(delivery), std::move(handlers), false,
                         remote::NopLogger());
}

TEST(DeliveryContextTest, NextRunsEveryHandlerOnceInChainOrder) {
  std::vector<std::string> ran;
  auto handler = [&ran](std::string name) { return [&ran, name](DeliveryContext&) { ran.push_back(name); }; };
  // Runs the rest of the chain before its own remaining work.
  auto middleware = [&ran](std::string name) {
    return [&ran, name](DeliveryContext& c) {
      ran.push_back(name + " before");
      c.Next();
      ran.push_back(name + " after");
    };
  };
  HandlerChain long_chain;
  std::vector<std::string> long_trail;
  for (int i = 0; i < 128; ++i) {
    long_chain.push_back(handler(std::to_string(i)));
    long_trail.push_back(std::to_string(i));
  }
  struct Case {
    std::string name;
    HandlerChain chain;
    std::vector<std::string> trail;
  };
  const Case cases[] = {
      {"handlers", {handler("a"), handler("b")}, {"a", "b"}},
      {"middlewares around handlers",
       {middleware("outer"), middleware("inner"), handler("h")},
       {"outer before", "inner before", "h", "inner after", "outer after"}},
      {"a middleware in the middle", {handler("a"), middleware("m"), handler("b")}, {"a", "m before", "b", "m after"}},
      {"128 handlers", long_chain, long_trail},
      {"no handler", {}, {}},
  };
  for (const Case& c : cases) {
    ran.clear();
    WithBody("", c.chain).Next();
    EXPECT_EQ(ran, c.trail) << c.name;
  }
}

struct Order {
  std::string id;
  std::int32_t quantity = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"id", &Order::id}, json::Field{"quantity", &Order::quantity}};
  }
};

TEST(DeliveryContextTest, BindJSONSaysWhatFailedInTheBody) {
  struct Case {
    std::string body;
    std::string error;  // empty: bound
  };
  const std::string prefix = "tools rabbitmq DeliveryContext BindJSON Unmarshal failed: json: ";
  const Case cases[] = {
      {R"({"id":"o-1","quantity":3})", ""},
      {R"({"id":"o-1","quantity":)", prefix + "cannot parse the body at byte 23: incomplete JSON"},
      {"", prefix + "cannot parse the body at byte 0: incomplete JSON"},
      {R"({"id":"o-1","quantity":"three"})", prefix + "field \"quantity\": expected a 32-bit integer, got a string"},
  };
  for (const Case& c : cases) {
    Order order;
    const core::Error err = WithBody(c.body).BindJSON(order);
    EXPECT_EQ(err.Text(), c.error) << c.body;
    if (!err) { EXPECT_EQ((std::pair{order.id, order.quantity}), (std::pair<std::string, std::int32_t>{"o-1", 3})); }
  }
}

}  // namespace
}  // namespace amqp
