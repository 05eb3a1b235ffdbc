#pragma once
// Declarations of exchanges and queues, and the settings of consumers.

#include <cstdint>
#include <string>

#include "amqp/table.hpp"

namespace amqp {

struct ExchangeParams {
  std::string name;
  std::string kind;  // direct, fanout, topic or headers
  bool durable = false;
  bool auto_delete = false;
  bool internal = false;
  bool no_wait = false;
  Table args;
};

struct QueueParams {
  std::string name;  // empty: the broker names the queue
  bool durable = false;
  bool auto_delete = false;
  bool exclusive = false;
  bool no_wait = false;
  Table args;
};

// How many unacknowledged deliveries (and bytes) a consumer's channel may hold; 0: no limit.
struct QualityOfService {
  std::uint16_t prefetch_count = 0;
  std::uint32_t prefetch_size = 0;
};

struct ConsumerParams {
  std::string consumer_name;  // the consumer tag; empty: the broker makes one
  bool auto_ack = false;
  Table consumer_args;
};

}  // namespace amqp
