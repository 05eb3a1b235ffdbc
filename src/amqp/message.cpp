#include "amqp/message.hpp"

#include "amqp/channel.hpp"

namespace amqp {

core::Error Delivery::Ack(bool multiple) const {
  if (!acknowledger) return ErrDeliveryNotInitialized();
  return acknowledger->Ack(delivery_tag, multiple);
}

core::Error Delivery::Nack(bool multiple, bool requeue) const {
  if (!acknowledger) return ErrDeliveryNotInitialized();
  return acknowledger->Nack(delivery_tag, multiple, requeue);
}

const core::Error& ErrDeliveryNotInitialized() {
  static const core::Error err = core::NewError("delivery not initialized");
  return err;
}

}  // namespace amqp
