#include "remote/logger.hpp"

#include "logging/startup_logger.hpp"
#include "logging/system_logger.hpp"

namespace remote {
namespace {

class SystemLoggerWrites final : public Logger {
 protected:
  void Write(const core::Context& ctx, logging::Level level, std::string message) const override {
    const logging::SystemLogger& logger = logging::System();
    switch (level) {
      case logging::Level::kTrace: logger.TracefWithCtx(ctx, "{}", message); break;
      case logging::Level::kDebug: logger.DebugfWithCtx(ctx, "{}", message); break;
      case logging::Level::kInfo: logger.InfofWithCtx(ctx, "{}", message); break;
      case logging::Level::kWarning: logger.WarningfWithCtx(ctx, "{}", message); break;
      default: logger.ErrorfWithCtx(ctx, "{}", message); break;
    }
  }
};

class StartupLoggerWrites final : public Logger {
 protected:
  void Write(const core::Context&, logging::Level level, std::string message) const override {
    logging::StartupLog(level, message);
  }
};

class DiscardingLogger final : public Logger {
 protected:
  void Write(const core::Context&, logging::Level, std::string) const override {}
};

}  // namespace

const Logger& SystemLogger() {
  static const SystemLoggerWrites logger;
  return logger;
}

const Logger& DefaultLogger() {
  static const StartupLoggerWrites logger;
  return logger;
}

const Logger& NopLogger() {
  static const DiscardingLogger logger;
  return logger;
}

}  // namespace remote
