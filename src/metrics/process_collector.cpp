#include "metrics/process_collector.hpp"

#include <string>
#include <vector>

#include "metrics/proc_files.hpp"

namespace metrics {

namespace {

const std::filesystem::path kProc = "/proc";

MetricFamily Gauge(std::string name, std::string help, double value) {
  return SingleSeries(std::move(name), std::move(help), MetricType::kGauge, value);
}

class ProcessCollector final : public Collector {
 public:
  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total",    "process_open_fds",
            "process_max_fds",              "process_virtual_memory_bytes",
            "process_virtual_memory_max_bytes", "process_resident_memory_bytes",
            "process_start_time_seconds"};
  }

  core::Error Collect(std::vector<MetricFamily>& out) const override {
    core::Result<ProcessStat> stat = ReadProcessStat(kProc);
    if (!stat) return core::Wrap("process collector", stat.error());
    core::Result<std::uint64_t> boot = ReadBootTime(kProc);
    if (!boot) return core::Wrap("process collector", boot.error());
    core::Result<std::uint64_t> open_fds = CountOpenFds(kProc);
    if (!open_fds) return core::Wrap("process collector", open_fds.error());
    core::Result<std::uint64_t> max_fds = ReadSoftLimit(kProc, "Max open files");
    if (!max_fds) return core::Wrap("process collector", max_fds.error());
    core::Result<std::uint64_t> max_address_space = ReadSoftLimit(kProc, "Max address space");
    if (!max_address_space) return core::Wrap("process collector", max_address_space.error());

    const auto ticks = static_cast<double>(ClockTicksPerSecond());
    out.push_back(SingleSeries("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                               MetricType::kCounter,
                               static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks));
    out.push_back(Gauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(*open_fds)));
    out.push_back(
        Gauge("process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(*max_fds)));
    out.push_back(Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                        static_cast<double>(stat->virtual_bytes)));
    out.push_back(Gauge("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
                        static_cast<double>(*max_address_space)));
    out.push_back(Gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                        static_cast<double>(stat->resident_pages * PageSize())));
    out.push_back(Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                        static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks));
    return {};
  }
};

class RuntimeCollector final : public Collector {
 public:
  std::vector<std::string> Names() const override { return {"runtime_os_threads"}; }

  core::Error Collect(std::vector<MetricFamily>& out) const override {
    core::Result<ProcessStat> stat = ReadProcessStat(kProc);
    if (!stat) return core::Wrap("runtime collector", stat.error());
    out.push_back(Gauge("runtime_os_threads", "Number of OS threads of the process.", static_cast<double>(stat->threads)));
    return {};
  }
};

}  // namespace

std::shared_ptr<const Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

std::shared_ptr<const Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace metrics
