#pragma once
// Router: the consumer groups a Server serves. A group is one queue, declared
// on an exchange and bound to it with the group's binding patterns, consumed
// by `workers` consumers (each on a channel of its own, with a thread of its
// own); every pattern routes the deliveries whose key it matches to its
// handlers (see TopicRouterEngine).
//
//   amqp::Router router;
//   router.Group({.name = "orders", .kind = "topic"}, {.name = "orders-audit", .durable = true},
//                {.prefetch_count = 10}, {.consumer_name = "audit"}, {amqp::GroupWithWorkers(4)})
//       .Route("orders.*", {audit})
//       .Route("orders.#", {store});
//
// Filled before the server starts, and not changed while it serves.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "amqp/delivery_context.hpp"
#include "amqp/params.hpp"
#include "amqp/topic_router.hpp"

namespace amqp {

class RouterGroup {
 public:
  RouterGroup(ExchangeParams exchange, QueueParams queue, QualityOfService qos, ConsumerParams consumer);

  // Binds the queue with the pattern and routes what it matches to the handlers.
  RouterGroup& Route(std::string pattern, HandlerChain handlers);

  const TopicRouterEngine& engine() const { return engine_; }
  const ExchangeParams& exchange() const { return exchange_; }
  const QueueParams& queue() const { return queue_; }
  const QualityOfService& qos() const { return qos_; }
  const ConsumerParams& consumer() const { return consumer_; }
  int workers() const { return workers_; }
  // In the order added, a pattern routed twice listed twice.
  const std::vector<std::string>& bindings() const { return bindings_; }

 private:
  friend std::function<void(RouterGroup&)> GroupWithWorkers(int workers);

  TopicRouterEngine engine_;
  const ExchangeParams exchange_;
  const QueueParams queue_;
  const QualityOfService qos_;
  const ConsumerParams consumer_;
  int workers_ = 1;
  std::vector<std::string> bindings_;
};

using GroupOption = std::function<void(RouterGroup&)>;
// How many consumers, each with its channel and thread, the group gets; 1 unless set.
GroupOption GroupWithWorkers(int workers);

class Router {
 public:
  // A new group, served after the groups made before it.
  RouterGroup& Group(ExchangeParams exchange, QueueParams queue, QualityOfService qos, ConsumerParams consumer,
                     const std::vector<GroupOption>& options = {});

  const std::vector<std::unique_ptr<RouterGroup>>& groups() const { return groups_; }

 private:
  std::vector<std::unique_ptr<RouterGroup>> groups_;
};

}  // namespace amqp
