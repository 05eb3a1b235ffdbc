#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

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

// A signal ended the run when the run context ended for the same cause as
// the signal's: a task that failed first gave it a cause of its own.
bool StoppedBySignal(const core::Context& run_ctx, const core::Context& signalled) {
  return signalled.Done() && run_ctx.Done() && run_ctx.Cause() == signalled.Cause();
}

// The fatal line goes to standard error too: the log file may be out of the
// operator's sight, and standard output is buffered by whoever reads it.
void ReportFailure(const core::Context& ctx, const std::string& why) {
  std::cerr << why << std::endl;
  logging::System().ErrorlnWithCtx(ctx, why);
}

}  // namespace

int runtimeConfig() {
  const int cpus = core::UsableProcessors();
  fmt::print("Running with {} CPUs\n", cpus);
  std::fflush(stdout);
  return cpus;
}

int Run() {
  runtimeConfig();
  // Before the server sizes its cap on connections by the limit.
  if (core::Error err = core::RaiseDescriptorLimit()) logging::System().Warnln(err.Text());
  auto container = MakeInjector();

  auto [span_ctx, run_span] = tracing::GetTracer("cmd").Start(core::Context::Background(), "Run");
  auto [coordinator, signalled] = core::ShutdownCoordinator::Create(span_ctx, {SIGINT, SIGTERM});
  coordinator->SetReporter([ctx = signalled](const std::string& line) {
    logging::System().WithContext(ctx).Info(line);
  });

  // The run context: ends with a signal or with the failure of either task.
  core::TaskGroup group(signalled);
  const core::Context run_ctx = group.context();
  startHttpServer(span_ctx, group, *container, *coordinator,
                  [run_ctx, signalled] { return StoppedBySignal(run_ctx, signalled); });
  registerService(run_ctx, group, container, *coordinator);

  const core::Error overran = coordinator->Wait(run_ctx, StopBudget());
  run_span->End();
  if (overran) {
    // Hooks may still be running: the process ends without its teardown (status 1).
    const std::string why = fmt::format("cmd - Run Wait failed: {}", overran.Text());
    std::cerr << why << std::endl;
    logging::System().WithContext(signalled).Fatal(why);
  }
  if (StoppedBySignal(run_ctx, signalled)) return 0;
  ReportFailure(signalled, fmt::format("cmd - Run stopped: {}", run_ctx.Cause().Text()));
  return kExitFailed;
}

}  // namespace cmd
