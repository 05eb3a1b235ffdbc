#pragma once
// The registration with the discovery service in the Prometheus exposition:
// whether the registry lists this replica, and the failed attempts and
// heartbeats that an operator acts on.

#include <memory>

#include "metrics/collector.hpp"
#include "remote/registration.hpp"

namespace cmd {

std::shared_ptr<const metrics::Collector> NewRegistrationCollector(
    std::shared_ptr<const remote::discovery::RegistrationService> registration);

}  // namespace cmd
