#pragma once
// Messages as they are published and as they are delivered. A property left
// empty (an empty text, a zero number, no headers) is not sent.

#include <cstdint>
#include <memory>
#include <string>

#include "amqp/table.hpp"
#include "core/error.hpp"

namespace amqp {

class Channel;

// The basic properties of AMQP 0-9-1.
struct Properties {
  Table headers;
  std::string content_type;
  std::string content_encoding;
  std::uint8_t delivery_mode = 0;  // 1 transient, 2 persistent; 0 leaves it to the broker (transient)
  std::uint8_t priority = 0;
  std::string correlation_id;
  std::string reply_to;
  std::string expiration;
  std::string message_id;
  std::uint64_t timestamp = 0;  // seconds since 1970
  std::string type;
  std::string user_id;
  std::string app_id;
};

struct Publishing : Properties {
  std::string body;
};

struct Delivery : Properties {
  std::string consumer_tag;
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
  std::string body;
  // The channel it came on, which acknowledges it; empty for a delivery that
  // no channel received.
  std::shared_ptr<Channel> acknowledger;

  // Acknowledges this delivery (and, with `multiple`, every earlier one of its channel).
  core::Error Ack(bool multiple) const;
  // Rejects this delivery (and, with `multiple`, every earlier unacknowledged
  // one); `requeue` hands it back to the queue.
  core::Error Nack(bool multiple, bool requeue) const;
};

// Ack or Nack of a delivery without acknowledger: "delivery not initialized".
const core::Error& ErrDeliveryNotInitialized();

}  // namespace amqp
