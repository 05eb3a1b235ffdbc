#pragma once

#include <atomic>

#include "http/request_context.hpp"

namespace api {

// GET /api/ready: whether this replica takes new work. A stop turns it false
// at once, while the replica still answers, so that whatever balances
// traffic by it sends no more; the health check (liveness) stays as it is.
class Readiness {
 public:
  void StopTaking() { ready_.store(false, std::memory_order_relaxed); }
  bool Ready() const { return ready_.load(std::memory_order_relaxed); }

  // 200 {"ready":true}, or 503 {"ready":false} once the stop began.
  void Check(http::RequestContext& c) const;

 private:
  std::atomic<bool> ready_{true};
};

}  // namespace api
