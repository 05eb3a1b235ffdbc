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
// a heartbeat), after which the task dials the broker and ships the log
// records there, each carrying the registration ID. Registers the stop hooks
// "serviceRegistry" (order 1, 10 seconds), which withdraws the registration,
// and "rabbitMQ" (order 3, 10 seconds), which lets the shipping queue drain
// and closes the broker connection, last of all.
void registerService(const core::Context& run_ctx, core::TaskGroup& group, std::shared_ptr<di::Container> container,
                     core::ShutdownCoordinator& coordinator);

}  // namespace cmd
