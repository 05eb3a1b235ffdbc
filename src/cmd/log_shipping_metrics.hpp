#pragma once
// Log shipping in the Prometheus exposition: the lines held for the broker,
// those it confirmed, and those dropped, by reason. At 0 until shipping
// starts, once the service is registered.

#include <memory>

#include "amqp/log_shipping.hpp"
#include "metrics/collector.hpp"

namespace cmd {

std::shared_ptr<const metrics::Collector> NewLogShippingCollector(std::shared_ptr<const amqp::ShippingCounts> counts);

}  // namespace cmd
