#include "core/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> ReadSmallFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  text = Trim(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int> Processors(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<int>(std::max<std::int64_t>((*quota + *period - 1) / *period, 1));
}

// cgroup v2: "max 100000" without a quota, "150000 100000" for 1.5 processors.
std::optional<int> CpuMaxProcessors(std::string_view cpu_max) {
  cpu_max = Trim(cpu_max);
  const std::size_t blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return Processors(ParseInteger(cpu_max.substr(0, blank)), ParseInteger(cpu_max.substr(blank + 1)));
}

// The folder of the process's cgroup in each hierarchy that limits CPU, with
// the folder where that hierarchy is mounted.
struct CgroupFolder {
  fs::path hierarchy;
  fs::path own;  // relative to hierarchy
};

std::vector<CgroupFolder> CpuCgroupFolders(const fs::path& cgroup_root, std::string_view self_cgroup) {
  std::vector<CgroupFolder> folders;
  std::istringstream lines{std::string(self_cgroup)};
  for (std::string line; std::getline(lines, line);) {
    // "<id>:<controllers>:<path>"; the path may itself hold ":".
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const fs::path own = fs::path(line.substr(second + 1)).relative_path();
    if (controllers.empty()) {
      folders.push_back({cgroup_root, own});
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name == "cpu") folders.push_back({cgroup_root / controllers, own});
    }
  }
  return folders;
}

}  // namespace

std::optional<int> QuotaProcessors(const fs::path& folder) {
  if (const std::optional<std::string> cpu_max = ReadSmallFile(folder / "cpu.max")) return CpuMaxProcessors(*cpu_max);
  const std::optional<std::string> quota = ReadSmallFile(folder / "cpu.cfs_quota_us");
  const std::optional<std::string> period = ReadSmallFile(folder / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return Processors(ParseInteger(*quota), ParseInteger(*period));
}

std::optional<int> CgroupProcessors(const fs::path& cgroup_root, std::string_view self_cgroup) {
  std::optional<int> smallest;
  for (const CgroupFolder& cgroup : CpuCgroupFolders(cgroup_root, self_cgroup)) {
    // From the process's own folder up to the hierarchy's root, root included.
    for (fs::path own = cgroup.own;; own = own.parent_path()) {
      if (const std::optional<int> quota = QuotaProcessors(cgroup.hierarchy / own)) {
        smallest = std::min(smallest.value_or(*quota), *quota);
      }
      if (own.empty()) break;
    }
  }
  return smallest;
}

int UsableProcessors() {
  cpu_set_t set;
  const int affinity = sched_getaffinity(0, sizeof(set), &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
  const std::optional<std::string> self_cgroup = ReadSmallFile("/proc/self/cgroup");
  if (!self_cgroup) return affinity;
  return std::min(affinity, CgroupProcessors("/sys/fs/cgroup", *self_cgroup).value_or(affinity));
}

}  // namespace core
