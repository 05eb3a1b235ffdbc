#include "amqp/router.hpp"

namespace amqp {

RouterGroup::RouterGroup(ExchangeParams exchange, QueueParams queue, QualityOfService qos, ConsumerParams consumer)
    : exchange_(std::move(exchange)), queue_(std::move(queue)), qos_(qos), consumer_(std::move(consumer)) {}

RouterGroup& RouterGroup::Route(std::string pattern, HandlerChain handlers) {
  engine_.AddBinding(pattern, std::move(handlers));
  bindings_.push_back(std::move(pattern));
  return *this;
}

GroupOption GroupWithWorkers(int workers) {
  return [workers](RouterGroup& group) { group.workers_ = workers; };
}

RouterGroup& Router::Group(ExchangeParams exchange, QueueParams queue, QualityOfService qos, ConsumerParams consumer,
                           const std::vector<GroupOption>& options) {
  auto group = std::make_unique<RouterGroup>(std::move(exchange), std::move(queue), qos, std::move(consumer));
  for (const GroupOption& option : options) option(*group);
  groups_.push_back(std::move(group));
  return *groups_.back();
}

}  // namespace amqp
