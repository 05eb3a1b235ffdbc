#include "amqp/delivery_context.hpp"

namespace amqp {

DeliveryContext::DeliveryContext(core::Context ctx, Delivery delivery, HandlerChain handlers, bool auto_ack,
                                 const remote::Logger& logger)
    : ctx_(std::move(ctx)),
      delivery_(std::move(delivery)),
      handlers_(std::move(handlers)),
      auto_ack_(auto_ack),
      logger_(logger) {}

void DeliveryContext::Next() {
  const auto count = static_cast<std::ptrdiff_t>(handlers_.size());
  for (++index_; index_ < count; ++index_) {
    handlers_[index_](*this);
    if (nacked_) return;
  }
}

bool DeliveryContext::Ack() {
  const std::string& key = delivery_.routing_key;
  if (nacked_) {
    logger_.WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Ack: message with key {} nacked", key);
    return false;
  }
  if (acked_) return true;
  // An acknowledgement of an automatically acknowledged delivery is an
  // unknown tag to the broker, which would close the channel and end its consumer.
  if (!auto_ack_) {
    if (core::Error err = delivery_.Ack(false)) {
      logger_.WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Ack failed: {}", err);
      return false;
    }
  }
  logger_.TracefWithCtx(ctx_, "tools: AMQP Consumer {} acknowledged", key);
  acked_ = true;
  return true;
}

bool DeliveryContext::Nack(bool requeue, const core::Error& reason) {
  const std::string& key = delivery_.routing_key;
  if (acked_) {
    logger_.WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Nack: message with key {} acked", key);
    return false;
  }
  if (nacked_) {
    logger_.WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Nack: message with key {} already nacked", key);
    return false;
  }
  if (auto_ack_) {
    logger_.WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Nack: message with key {} acknowledged automatically",
                            key);
    return false;
  }
  logger_.ErrorfWithCtx(ctx_, "tools rabbitmq DeliveryContext Nack failed: consumer [{}] error: {}", key, reason);
  if (core::Error err = delivery_.Nack(false, requeue)) {
    logger_.ErrorfWithCtx(ctx_, "tools rabbitmq DeliveryContext Nack failed: consumer [{}] error: {}", key, err);
    return false;
  }
  nacked_ = true;
  return true;
}

}  // namespace amqp
