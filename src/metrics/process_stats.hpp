#pragma once
// ProcessStats: the CPU and memory use of this process, for GET /api/v1/metrics.
// One instance serves the whole process; each DoStats measures the CPU use
// since the previous call, whoever made it.
//
//   std::shared_ptr<metrics::ProcessStats> stats = metrics::NewService();
//   core::Result<metrics::Desc> desc = stats->DoStats(c.ctx());
//   if (desc) json::Write(body, *desc);  // {"cpu":12.5,"memory":0.3817}

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "core/context.hpp"
#include "core/result.hpp"
#include "json/fields.hpp"

namespace metrics {

struct Desc {
  double cpu = 0;     // percent of one CPU since the previous measurement
  double memory = 0;  // resident memory in percent of the machine's physical memory

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"cpu", &Desc::cpu}, json::Field{"memory", &Desc::memory}};
  }
};

class ProcessStats {
 public:
  // Opens the handle on this process in the process file system `proc`;
  // when that fails, logs it and goes on without one (DoStats tries again).
  explicit ProcessStats(std::filesystem::path proc = "/proc");
  ProcessStats(const ProcessStats&) = delete;
  ProcessStats& operator=(const ProcessStats&) = delete;

  // Fails only when there is no handle and none can be opened; a figure that
  // cannot be read is logged and reported as 0.
  core::Result<Desc> DoStats(const core::Context& ctx);

 private:
  struct CpuMark {
    double cpu_seconds = 0;
    std::chrono::steady_clock::time_point wall;
  };
  // The handle: the process's directory was found; remembers the previous measurement.
  struct SelfProcess {
    std::optional<CpuMark> previous;
  };

  static core::Result<SelfProcess> Open(const std::filesystem::path& proc);
  // Percent of one CPU since the previous measurement; 0 at the first. Needs mu_.
  core::Result<double> CpuPercent(SelfProcess& self) const;
  core::Result<double> MemoryPercent() const;

  const std::filesystem::path proc_;
  std::mutex mu_;
  std::optional<SelfProcess> self_;
};

std::shared_ptr<ProcessStats> NewService();

}  // namespace metrics
