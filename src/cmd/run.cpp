#include <signal.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "cmd/commands.hpp"
#include "cmd/composition.hpp"
#include "core/descriptors.hpp"
#include "core/processors.hpp"
#include "core/shutdown.hpp"
#include "core/task_group.hpp"
#include "logging/system_logger.hpp"
#include "tracing/tracer.hpp"

namespace cmd {
namespace {

constexpr std::chrono::seconds kStopLimit{30};

}  // namespace

int runtimeConfig() {
  const int cpus = core::UsableProcessors();
  fmt::print("Running with {} CPUs\n", cpus);
  std::fflush(stdout);
  return cpus;
}

void Run() {
  runtimeConfig();
  // Before the server sizes its cap on connections by the limit.
  if (core::Error err = core::RaiseDescriptorLimit()) logging::System().Warnln(err.Text());
  auto container = MakeInjector();

  auto [span_ctx, run_span] = tracing::GetTracer("cmd").Start(core::Context::Background(), "Run");
  auto [coordinator, coordinator_ctx] = core::ShutdownCoordinator::Create(span_ctx, {SIGINT, SIGTERM});
  coordinator->SetReporter([ctx = coordinator_ctx](const std::string& line) {
    logging::System().WithContext(ctx).Info(line);
  });

  // The run context: ends with a signal or with the failure of either task.
  core::TaskGroup group(coordinator_ctx);
  startHttpServer(group.context(), group, *container, *coordinator);
  registerService(group.context(), group, container, *coordinator);

  if (core::Error err = coordinator->Wait(group.context(), kStopLimit)) {
    logging::System().Fatalf("cmd - Run Wait failed: {}", err.Text());
  }
  run_span->End();
}

}  // namespace cmd
