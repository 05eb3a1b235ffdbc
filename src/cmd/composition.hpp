#pragma once
// The composition root: every long-lived component of the process, built
// lazily and once by the container, and the tasks of the run loop.

#include <memory>

#include "core/context.hpp"
#include "core/shutdown.hpp"
#include "core/task_group.hpp"
#include "di/container.hpp"

namespace cmd {

std::shared_ptr<di::Container> MakeInjector();

// Starts the HTTP server as a task of the group and registers the
// "httpServer" stop hook (order 2, 10 seconds).
void startHttpServer(const core::Context& run_ctx, core::TaskGroup& group, di::Container& container,
                     core::ShutdownCoordinator& coordinator);

// Starts the registration with the discovery service as a task of the group
// (it retries until the registry confirms the entry, then keeps it alive with
// a heartbeat) and registers the "serviceRegistry" stop hook (order 1, 10
// seconds), which withdraws the registration.
void registerService(const core::Context& run_ctx, core::TaskGroup& group, di::Container& container,
                     core::ShutdownCoordinator& coordinator);

}  // namespace cmd
