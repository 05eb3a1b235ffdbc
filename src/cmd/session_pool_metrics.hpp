#pragma once
// The session pool's figures in the Prometheus exposition: totals over every
// connection string (a label per connection string would have no bound).

#include <memory>

#include "db/session_pool.hpp"
#include "metrics/collector.hpp"

namespace cmd {

std::shared_ptr<const metrics::Collector> NewSessionPoolCollector(std::shared_ptr<const db::SessionPool> pool);

}  // namespace cmd
