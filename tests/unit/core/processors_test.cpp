#include "core/processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace core {
namespace {

namespace fs = std::filesystem;

// A folder of its own under the temporary folder, gone with the test.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "processors-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

  // Writes files (relative path: contents), making their folders.
  void Write(const std::map<std::string, std::string>& files) const {
    for (const auto& [name, contents] : files) {
      fs::create_directories((path_ / name).parent_path());
      std::ofstream(path_ / name) << contents;
    }
  }

 private:
  fs::path path_;
};

struct QuotaCase {
  std::map<std::string, std::string> files;
  std::optional<int> processors;
};

TEST(QuotaProcessors, QuotaOverPeriodRoundedUpAtLeastOne) {
  const std::vector<QuotaCase> cases = {
      // cgroup v2
      {{{"cpu.max", "max 100000\n"}}, std::nullopt},
      {{{"cpu.max", "100000 100000\n"}}, 1},
      {{{"cpu.max", "150000 100000\n"}}, 2},
      {{{"cpu.max", "400000 100000\n"}}, 4},
      {{{"cpu.max", "1000 100000\n"}}, 1},
      {{{"cpu.max", "250000 50000"}}, 5},
      {{{"cpu.max", "max"}}, std::nullopt},
      {{{"cpu.max", "150000\n"}}, std::nullopt},
      {{{"cpu.max", "1.5 100000\n"}}, std::nullopt},
      {{{"cpu.max", ""}}, std::nullopt},
      // cgroup v2 wins over stray v1 files
      {{{"cpu.max", "max 100000\n"}, {"cpu.cfs_quota_us", "100000\n"}, {"cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      // cgroup v1
      {{{"cpu.cfs_quota_us", "-1\n"}, {"cpu.cfs_period_us", "100000\n"}}, std::nullopt},
      {{{"cpu.cfs_quota_us", "50000\n"}, {"cpu.cfs_period_us", "100000\n"}}, 1},
      {{{"cpu.cfs_quota_us", "250000\n"}, {"cpu.cfs_period_us", "100000\n"}}, 3},
      {{{"cpu.cfs_quota_us", "200000\n"}, {"cpu.cfs_period_us", "100000\n"}}, 2},
      {{{"cpu.cfs_quota_us", "200000\n"}, {"cpu.cfs_period_us", "0\n"}}, std::nullopt},
      {{{"cpu.cfs_quota_us", "200000\n"}}, std::nullopt},
      {{{"cpu.cfs_quota_us", "lots\n"}, {"cpu.cfs_period_us", "100000\n"}}, std::nullopt},
      // no CPU controller there
      {{}, std::nullopt},
  };
  for (const QuotaCase& c : cases) {
    Folder folder;
    folder.Write(c.files);
    std::string described;
    for (const auto& [name, contents] : c.files) described += name + "=\"" + contents + "\" ";
    EXPECT_EQ(QuotaProcessors(folder.path()), c.processors) << described;
  }
}

struct HierarchyCase {
  std::string name;
  std::map<std::string, std::string> files;  // under the cgroup root
  std::string self_cgroup;
  std::optional<int> processors;
};

TEST(CgroupProcessors, TheSmallestQuotaOfTheProcesssCgroupAndItsAncestors) {
  const std::string v1_lines = "5:memory:/kubepods/pod1/c1\n4:cpu,cpuacct:/kubepods/pod1/c1\n0::/\n";
  const std::vector<HierarchyCase> cases = {
      {"v2 own folder", {{"kubepods/pod1/c1/cpu.max", "150000 100000\n"}}, "0::/kubepods/pod1/c1\n", 2},
      {"v2 an ancestor's smaller quota",
       {{"kubepods/pod1/c1/cpu.max", "400000 100000\n"}, {"kubepods/cpu.max", "100000 100000\n"}},
       "0::/kubepods/pod1/c1\n", 1},
      {"v2 no quota anywhere", {{"kubepods/pod1/c1/cpu.max", "max 100000\n"}, {"cpu.max", "max 100000\n"}},
       "0::/kubepods/pod1/c1\n", std::nullopt},
      {"v2 the root of a container's own namespace", {{"cpu.max", "300000 100000\n"}}, "0::/\n", 3},
      {"v2 a host path not there: the root still counts", {{"cpu.max", "200000 100000\n"}},
       "0::/docker/0123abcd\n", 2},
      {"v1 the cpu hierarchy by its controllers",
       {{"cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_quota_us", "50000\n"},
        {"cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_period_us", "100000\n"},
        {"memory/kubepods/pod1/c1/cpu.cfs_quota_us", "unrelated: not the cpu hierarchy\n"}},
       v1_lines, 1},
      {"v1 unlimited", {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       v1_lines, std::nullopt},
      {"no /proc/self/cgroup lines", {{"cpu.max", "100000 100000\n"}}, "", std::nullopt},
  };
  for (const HierarchyCase& c : cases) {
    Folder root;
    root.Write(c.files);
    EXPECT_EQ(CgroupProcessors(root.path(), c.self_cgroup), c.processors) << c.name;
  }
}

int AffinityProcessors() {
  cpu_set_t set;
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  return CPU_COUNT(&set);
}

// The folder of this process's cgroup in the hierarchy that has the cpu
// controller, or nullopt when there is none to write to.
std::optional<fs::path> OwnCpuCgroup() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const fs::path own = fs::path(line.substr(second + 1)).relative_path();
    if (controllers.empty() && fs::exists("/sys/fs/cgroup/cgroup.controllers")) return "/sys/fs/cgroup" / own;
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name == "cpu") return "/sys/fs/cgroup" / fs::path(controllers) / own;
    }
  }
  return std::nullopt;
}

bool WriteTo(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// A real cgroup with a quota of half a processor: a process moved into it
// runs on one, whatever its affinity.
TEST(UsableProcessors, HonoursTheQuotaOfARealCgroup) {
  const std::optional<fs::path> parent = OwnCpuCgroup();
  if (!parent) GTEST_SKIP() << "no cgroup hierarchy with the cpu controller in /proc/self/cgroup";
  const fs::path cgroup = *parent / ("processors-test-" + std::to_string(::getpid()));
  if (::mkdir(cgroup.c_str(), 0755) != 0) {
    GTEST_SKIP() << "cannot make a cgroup at " << cgroup << " (" << std::strerror(errno)
                 << "): needs root and a writable cgroup hierarchy";
  }
  const bool v2 = fs::exists(cgroup / "cpu.max");
  const bool limited = v2 ? WriteTo(cgroup / "cpu.max", "50000 100000")
                          : WriteTo(cgroup / "cpu.cfs_period_us", "100000") &&
                                WriteTo(cgroup / "cpu.cfs_quota_us", "50000");
  if (!limited) {
    ::rmdir(cgroup.c_str());
    GTEST_SKIP() << "cannot set a CPU quota on " << cgroup << " (cgroup v2 needs the cpu controller enabled above it)";
  }
  ASSERT_GT(AffinityProcessors(), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    // No other thread of the test runs now, so the child may allocate.
    ::close(pipe_ends[0]);
    int answer = -1;
    if (WriteTo(cgroup / "cgroup.procs", std::to_string(::getpid()))) answer = UsableProcessors();
    (void)!::write(pipe_ends[1], &answer, sizeof answer);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  int answer = 0;
  const ssize_t got = ::read(pipe_ends[0], &answer, sizeof answer);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::rmdir(cgroup.c_str());
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof answer));
  ASSERT_NE(answer, -1) << "the child could not join " << cgroup;
  EXPECT_EQ(answer, 1) << "the affinity alone gives " << AffinityProcessors();
}

}  // namespace
}  // namespace core
