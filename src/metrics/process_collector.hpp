#pragma once
// Collectors that read this process's figures whenever the registry is
// gathered: the standard process metrics of Prometheus clients, and a small
// runtime collector (the process's threads) standing in for a language
// runtime's own.

#include <memory>

#include "metrics/collector.hpp"

namespace metrics {

// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes, process_start_time_seconds.
std::shared_ptr<const Collector> NewProcessCollector();

// runtime_os_threads.
std::shared_ptr<const Collector> NewRuntimeCollector();

}  // namespace metrics
