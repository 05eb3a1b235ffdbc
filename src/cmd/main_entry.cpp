#include <signal.h>

#include <cstdio>
#include <iostream>

#include "cmd/cli.hpp"
#include "cmd/commands.hpp"
#include "cmd/connectors.hpp"
#include "config/identity.hpp"
#include "config/service_config.hpp"
#include "core/shutdown.hpp"
#include "logging/system_logger.hpp"
#include "tracing/tracer.hpp"
#include "wire/authentication.hpp"

namespace cmd {
namespace {

// A start-up abort: the message on standard error and status 2.
int AbortStartUp(const core::Error& err) {
  std::cerr << err.Text() << std::endl;
  return kExitBadStartUp;
}

std::optional<std::uint64_t> AuthenticatedUserId(const core::Context& ctx) {
  if (auto info = wire::MustGetAuthenticatedInfo(ctx)) return info->id;
  return std::nullopt;
}

}  // namespace

void Echo(std::string_view format) {
  std::cout << "ENV prefix: " << config::kEnvPrefix << " \n"
            << "Default config path: " << config::kDefaultConfigPath << '\n'
            << config::Service().Marshal(format) << '\n';
}

int Main(int argc, const char* const* argv) {
  // Before any thread starts, so that only the shutdown coordinator's watcher sees them.
  core::BlockSignals({SIGINT, SIGTERM});

  if (core::Error err = initVersion()) return AbortStartUp(err);

  auto parsed = ParseArgs(argc, argv);
  if (const auto* exit = std::get_if<ExitNow>(&parsed)) return exit->status;
  const Args& args = std::get<Args>(parsed);

  if (core::Error err = config::Initialize(args.config)) return AbortStartUp(err);
  const config::ServiceConfig& cfg = config::Service();

  tracing::InitTracer(config::kServiceName, config::Version());
  logging::InstallUserIdLookup(AuthenticatedUserId);
  logging::DefaultSystemLoggerInit(cfg.log.path, config::kServiceName, config::VersionOrDefault(), cfg.log.lvl);

  if (args.command == "run") {
    const int status = Run();
    std::cout.flush();
    return status;
  }
  if (args.command == "echo") {
    Echo(args.format);
  } else if (args.command == "version") {
    std::cout << "Version: " << config::Version() << '\n';
  } else {
    return 1;
  }
  std::cout.flush();
  return 0;
}

}  // namespace cmd
