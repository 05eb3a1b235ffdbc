#include "metrics/process_stats.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "logging/system_logger.hpp"
#include "metrics/proc_files.hpp"

namespace metrics {

ProcessStats::ProcessStats(std::filesystem::path proc) : proc_(std::move(proc)) {
  core::Result<SelfProcess> self = Open(proc_);
  if (!self) {
    logging::System().Errorf("metrics_service NewService NewProcess failed: {}", self.error());
    return;
  }
  self_ = *self;
}

core::Result<ProcessStats::SelfProcess> ProcessStats::Open(const std::filesystem::path& proc) {
  const std::filesystem::path dir = proc / "self";
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return core::Errorf("process {} not found: {}", dir.string(), std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return core::Errorf("process {} not found: not a directory", dir.string());
  return SelfProcess{};
}

core::Result<Desc> ProcessStats::DoStats(const core::Context& ctx) {
  core::Result<double> cpu = 0.0;
  {
    std::lock_guard lock(mu_);
    if (!self_) {
      core::Result<SelfProcess> self = Open(proc_);
      if (!self) return core::Wrap("metrics_service Service DoStats NewProcess failed", self.error());
      self_ = *self;
    }
    cpu = CpuPercent(*self_);
  }
  // Logged outside the lock: a logging call may wait for log shipping.
  Desc desc;
  if (cpu) {
    desc.cpu = *cpu;
  } else {
    logging::System().ErrorfWithCtx(ctx, "metrics_service Service DoStats selfProcessInfo.Percent failed: {}",
                                    cpu.error());
  }
  if (core::Result<double> memory = MemoryPercent()) {
    desc.memory = *memory;
  } else {
    logging::System().Errorf("metrics_service Service DoStats selfProcessInfo.MemoryPercent failed: {}",
                             memory.error());
  }
  return desc;
}

core::Result<double> ProcessStats::CpuPercent(SelfProcess& self) const {
  core::Result<ProcessStat> stat = ReadProcessStat(proc_);
  if (!stat) return stat.error();
  const auto ticks = static_cast<double>(ClockTicksPerSecond());
  const CpuMark now{(static_cast<double>(stat->user_ticks) + static_cast<double>(stat->system_ticks) +
                     static_cast<double>(stat->blkio_ticks)) /
                        ticks,
                    std::chrono::steady_clock::now()};
  const std::optional<CpuMark> previous = std::exchange(self.previous, now);
  if (!previous) return 0.0;
  const double elapsed = std::chrono::duration<double>(now.wall - previous->wall).count();
  if (elapsed == 0) return 0.0;
  return (now.cpu_seconds - previous->cpu_seconds) / elapsed * 100;
}

core::Result<double> ProcessStats::MemoryPercent() const {
  core::Result<std::uint64_t> total = ReadMemTotal(proc_);
  if (!total) return total.error();
  core::Result<ProcessStat> stat = ReadProcessStat(proc_);
  if (!stat) return stat.error();
  // Single precision on purpose: clients know the figure with these digits.
  const float resident = static_cast<float>(stat->resident_pages * PageSize());
  const float percent = 100 * resident / static_cast<float>(*total);
  return static_cast<double>(percent);
}

std::shared_ptr<ProcessStats> NewService() { return std::make_shared<ProcessStats>(); }

}  // namespace metrics
