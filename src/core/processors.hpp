#pragma once
// How many processors this process may keep busy: the processors of its
// affinity mask, fewer when its cgroup (or one above it) has a CPU quota.
// A container limited to 1.5 cores on a 64-core host is given 2, not 64: one
// I/O thread per usable processor, and threads past the quota only wait for
// their turn and add latency.

#include <filesystem>
#include <optional>
#include <string_view>

namespace core {

// The processors a CPU quota of one cgroup folder gives: the quota divided by
// its period, rounded up, at least 1. Read from cgroup v2's "cpu.max"
// ("<quota> <period>", "max" for none) or, without it, from cgroup v1's
// "cpu.cfs_quota_us" (-1 for none) and "cpu.cfs_period_us". nullopt when the
// folder has no quota or its files cannot be read or parsed.
std::optional<int> QuotaProcessors(const std::filesystem::path& folder);

// The smallest quota over the process's cgroup and its ancestors, under
// cgroup_root (where the hierarchies are mounted, /sys/fs/cgroup):
// self_cgroup is the text of /proc/self/cgroup. The cgroup v2 line
// ("0::/path") names a folder of cgroup_root itself; a cgroup v1 line whose
// controllers include "cpu" ("4:cpu,cpuacct:/path") one of the hierarchy
// mounted as cgroup_root/<controllers>. A folder that is not there (the
// host's path seen from a container whose own cgroup is the mount's root) is
// passed over: the walk still reaches the root. nullopt without any quota.
std::optional<int> CgroupProcessors(const std::filesystem::path& cgroup_root, std::string_view self_cgroup);

// The processors of the affinity mask, no more than the quota of the
// process's cgroup allows; at least 1.
int UsableProcessors();

}  // namespace core
