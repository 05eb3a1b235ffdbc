#pragma once
// DeliveryContext: what a consumer's handler receives for one delivery: the
// delivery itself, the server's context, and the chain of handlers bound to
// the delivery's routing key, with acknowledgement, negative acknowledgement
// and JSON binding.
//
//   router.Group(exchange, queue, {}, {.consumer_name = "orders"})
//       .Route("orders.*", {[](amqp::DeliveryContext& c) {
//         Order order;
//         if (core::Error err = c.BindJSON(order)) {
//           c.Nack(false, err);
//           return;
//         }
//         ...
//         c.Ack();
//       }});
//
// A handler may call Next to run the rest of the chain before its own
// remaining work (a middleware); a Nack stops the chain.
//
// Belongs to the worker thread that handles the delivery.

#include <cstddef>
#include <functional>
#include <vector>

#include "amqp/message.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "json/codec.hpp"
#include "remote/logger.hpp"

namespace amqp {

class DeliveryContext;

using ControllerFunc = std::function<void(DeliveryContext&)>;
using HandlerChain = std::vector<ControllerFunc>;

class DeliveryContext {
 public:
  // With `auto_ack` the broker counted the delivery as acknowledged when it
  // sent it: Ack then sends nothing and Nack is refused.
  DeliveryContext(core::Context ctx, Delivery delivery, HandlerChain handlers, bool auto_ack,
                  const remote::Logger& logger);

  // The server's context: handlers pass it on to what they call.
  const core::Context& context() const { return ctx_; }
  const Delivery& delivery() const { return delivery_; }

  // Runs the handlers after the current one, until one of them nacks.
  void Next();

  // Decodes the body as JSON into target (a record with JsonFields, or a
  // value json::Read takes).
  template <typename T>
  core::Error BindJSON(T& target) const {
    if (core::Error err = json::Read(delivery_.body, target)) {
      return core::Wrap("tools rabbitmq DeliveryContext BindJSON Unmarshal failed", err);
    }
    return {};
  }

  // Acknowledges the delivery once; true when it counts as acknowledged.
  // Refused (false) after a Nack, or when the broker does not take it.
  bool Ack();
  // Rejects the delivery, handing it back to the queue with `requeue`, and
  // stops the chain; `reason` is logged. False after an Ack or a Nack, or
  // when the broker does not take it.
  bool Nack(bool requeue, const core::Error& reason);

  bool Acked() const { return acked_; }
  bool Nacked() const { return nacked_; }

 private:
  const core::Context ctx_;
  const Delivery delivery_;
  const HandlerChain handlers_;
  const bool auto_ack_;
  const remote::Logger& logger_;
  // Position of the running handler; -1 before the first. Wide enough for
  // any chain, however long.
  std::ptrdiff_t index_ = -1;
  bool acked_ = false;
  bool nacked_ = false;
};

}  // namespace amqp
