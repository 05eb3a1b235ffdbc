#include "logging/system_logger.hpp"

#include <cassert>
#include <cstdlib>

#include "logging/rotating_file.hpp"
#include "logging/standard_output.hpp"

namespace logging {

SystemLogger::SystemLogger()
    : core_(std::make_shared<LoggerCore>()), entry_(std::make_shared<const Entry>(Entry(core_))) {}

std::shared_ptr<const Entry> SystemLogger::CurrentEntry() const {
  std::lock_guard lock(entry_mu_);
  return entry_;
}

void SystemLogger::ReplaceEntry(Entry entry) {
  assert(entry.core_ == core_);
  auto replacement = std::make_shared<const Entry>(std::move(entry));
  std::lock_guard lock(entry_mu_);
  entry_.swap(replacement);
}

SystemLogger& System() {
  static SystemLogger* const instance = [] {
    auto* logger = new SystemLogger();
    std::atexit([] { System().Core().Flush(); });
    return logger;
  }();
  return *instance;
}

Entry NewSystemLogger(std::string_view serviceName, std::uint64_t instanceID, std::string_view version,
                      std::uint32_t level, Destinations destinations) {
  SystemLogger& logger = System();
  logger.Core().SetThreshold(level);
  logger.Core().ReplaceDestinations(std::move(destinations));
  return logger.CurrentEntry()->WithFields({
      {"serviceName", serviceName},
      {"serviceVersion", version},
      {"instanceID", std::to_string(instanceID)},
  });
}

void DefaultSystemLoggerInit(const std::string& logPath, std::string_view serviceName, std::string_view version,
                             std::uint32_t level) {
  LocalSystemLoggerInit(logPath, serviceName, version, level, 0);
}

void LocalSystemLoggerInit(const std::string& logPath, std::string_view serviceName, std::string_view version,
                           std::uint32_t level, std::uint64_t instanceID) {
  Destinations destinations{std::make_shared<RotatingFile>(logPath), std::make_shared<StandardOutput>()};
  System().ReplaceEntry(NewSystemLogger(serviceName, instanceID, version, level, std::move(destinations)));
}

void InstallUserIdLookup(UserIdLookup lookup) { System().Core().InstallUserIdLookup(std::move(lookup)); }

}  // namespace logging
