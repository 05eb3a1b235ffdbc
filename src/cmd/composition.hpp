#pragma once
// The composition root: every long-lived component of the process, built
// lazily and once by the container, and the tasks of the run loop.

#include <chrono>
#include <functional>
#include <memory>

#include "core/context.hpp"
#include "core/shutdown.hpp"
#include "core/task_group.hpp"
#include "di/container.hpp"

namespace cmd {

std::shared_ptr<di::Container> MakeInjector();

// Starts the HTTP server as a task of the group; its requests' contexts
// derive from requests_parent, not from the run context, so that a stop lets
// the answers in progress finish. Registers the stop hooks "readiness"
// (order 1: GET /api/ready turns false), "stopDelay" (order 2: new requests
// are still answered for stop.delay, when a signal stopped the service) and
// "httpServer" (order 3: no more connections are accepted, and the answers
// in progress get stop.timeout to finish before what is left is cancelled).
void startHttpServer(const core::Context& requests_parent, core::TaskGroup& group, di::Container& container,
                     core::ShutdownCoordinator& coordinator, std::function<bool()> stopped_by_signal);

// The longest a whole stop may take: the sum of its hooks' limits.
std::chrono::nanoseconds StopBudget();

// Starts the registration with the discovery service as a task of the group
// (it retries until the registry confirms the entry, then keeps it alive with
// a heartbeat), after which the task dials the broker and ships the log
// records there, each carrying the registration ID. Registers the stop hooks
// "serviceRegistry" (order 1, 10 seconds), which withdraws the registration,
// and "rabbitMQ" (order 4, 10 seconds), which lets the shipping queue drain
// and closes the broker connection, last of all.
void registerService(const core::Context& run_ctx, core::TaskGroup& group, std::shared_ptr<di::Container> container,
                     core::ShutdownCoordinator& coordinator);

}  // namespace cmd
