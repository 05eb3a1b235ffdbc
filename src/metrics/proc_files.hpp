#pragma once
// Readers of the Linux process file system (proc(5)): the figures behind the
// process statistics and the process collector. Each takes the file system's
// root ("/proc") so that tests can point it at a prepared directory.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace metrics {

// The fields of <proc>/self/stat that are reported, in their own units.
struct ProcessStat {
  std::uint64_t user_ticks = 0;      // utime
  std::uint64_t system_ticks = 0;    // stime
  std::uint64_t blkio_ticks = 0;     // delayacct_blkio_ticks: waiting for block I/O
  std::uint64_t threads = 0;         // num_threads
  std::uint64_t start_ticks = 0;     // starttime, counted from boot
  std::uint64_t virtual_bytes = 0;   // vsize
  std::uint64_t resident_pages = 0;  // rss
};

core::Result<ProcessStat> ReadProcessStat(const std::filesystem::path& proc);
// MemTotal of <proc>/meminfo in bytes.
core::Result<std::uint64_t> ReadMemTotal(const std::filesystem::path& proc);
// btime of <proc>/stat: when the machine booted, in seconds since the epoch.
core::Result<std::uint64_t> ReadBootTime(const std::filesystem::path& proc);
// The soft limit of <proc>/self/limits whose row starts with `name` ("Max open
// files"); "unlimited" reads as the largest 64-bit value, as procfs readers do.
core::Result<std::uint64_t> ReadSoftLimit(const std::filesystem::path& proc, std::string_view name);
// The number of entries of <proc>/self/fd.
core::Result<std::uint64_t> CountOpenFds(const std::filesystem::path& proc);

std::uint64_t ClockTicksPerSecond();
std::uint64_t PageSize();

}  // namespace metrics
