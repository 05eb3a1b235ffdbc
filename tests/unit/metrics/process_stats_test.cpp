#include "metrics/process_stats.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <fstream>
#include <thread>

#include "json/codec.hpp"
#include "logging/system_logger.hpp"
#include "metrics/proc_files.hpp"
#include "unit/logging/logging_fixtures.hpp"

namespace metrics {
namespace {

using ::logging_test::MemoryHook;
using ::logging_test::TempDir;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Gt;
using ::testing::HasSubstr;
using ::testing::Lt;
using ::testing::StartsWith;

// Captures what the system logger writes while a test runs.
class ProcessStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::System().ReplaceEntry(logging::NewSystemLogger("database-oracle", 0, "2.9.1", 4, {hook_}));
  }
  void TearDown() override { logging::System().ReplaceEntry(logging::NewSystemLogger("", 0, "", 4, {})); }

  std::vector<std::string> Logged() const { return hook_->Lines(); }

  std::shared_ptr<MemoryHook> hook_ = std::make_shared<MemoryHook>();
};

// A process file system with one process whose figures a test sets.
class FakeProc {
 public:
  FakeProc() { std::filesystem::create_directory(root() / "self"); }
  const std::filesystem::path& root() const { return dir_.path(); }

  void SetStat(std::uint64_t user, std::uint64_t system, std::uint64_t blkio, std::uint64_t resident_pages) {
    std::vector<std::uint64_t> fields(52, 0);  // fields 1 to 52 of stat(5); 1 and 2 are written apart
    fields[14 - 1] = user;
    fields[15 - 1] = system;
    fields[24 - 1] = resident_pages;
    fields[42 - 1] = blkio;
    std::ofstream out(root() / "self" / "stat");
    out << "4242 (a (strange) name) S";
    for (std::size_t i = 3; i < fields.size(); ++i) out << ' ' << fields[i];
    out << '\n';
  }
  void SetMemTotalKiB(std::uint64_t kib) {
    std::ofstream(root() / "meminfo") << "MemTotal:       " << kib << " kB\nMemFree:        1 kB\n";
  }

 private:
  TempDir dir_;
};

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST_F(ProcessStatsTest, FirstMeasurementReportsNoCpuAndTheShareOfMemory) {
  ProcessStats stats;
  core::Result<Desc> desc = stats.DoStats(core::Context::Background());
  ASSERT_TRUE(desc.ok()) << desc.error().Text();
  EXPECT_EQ(desc->cpu, 0);
  EXPECT_THAT(desc->memory, AllOf(Gt(0), Lt(100)));
  EXPECT_THAT(Logged(), ElementsAre());
}

TEST_F(ProcessStatsTest, LaterMeasurementReportsTheCpuSpentSinceThePrevious) {
  ProcessStats stats;
  ASSERT_TRUE(stats.DoStats(core::Context::Background()).ok());
  // Several clock ticks of work, so that the process's CPU time moves.
  const double start = ProcessCpuSeconds();
  volatile double sink = 0;
  while (ProcessCpuSeconds() - start < 0.1) sink = sink + 1;
  core::Result<Desc> desc = stats.DoStats(core::Context::Background());
  ASSERT_TRUE(desc.ok());
  EXPECT_GT(desc->cpu, 0);
}

TEST_F(ProcessStatsTest, ConcurrentCallsEachSeeAConsistentPair) {
  ProcessStats stats;
  std::vector<std::jthread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        core::Result<Desc> desc = stats.DoStats(core::Context::Background());
        if (!desc || desc->cpu < 0 || !(desc->memory > 0 && desc->memory < 100)) ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures, 0);
}

TEST_F(ProcessStatsTest, ComputesMemoryInSinglePrecision) {
  FakeProc proc;
  proc.SetStat(0, 0, 0, 12345);
  proc.SetMemTotalKiB(16318612);
  ProcessStats stats(proc.root());
  core::Result<Desc> desc = stats.DoStats(core::Context::Background());
  ASSERT_TRUE(desc.ok());
  const float resident = static_cast<float>(12345 * PageSize());
  const float total = static_cast<float>(16318612.0 * 1024);
  EXPECT_EQ(desc->memory, static_cast<double>(100 * resident / total));
}

TEST_F(ProcessStatsTest, CountsBlockIoWaitAsCpuTime) {
  FakeProc proc;
  proc.SetStat(100, 50, 10, 1);
  proc.SetMemTotalKiB(1024);
  ProcessStats stats(proc.root());
  ASSERT_EQ(stats.DoStats(core::Context::Background())->cpu, 0);
  proc.SetStat(100, 50, 10 + ClockTicksPerSecond(), 1);  // one second waiting for the disk
  core::Result<Desc> desc = stats.DoStats(core::Context::Background());
  ASSERT_TRUE(desc.ok());
  EXPECT_GT(desc->cpu, 0);
}

TEST_F(ProcessStatsTest, UnreadableFiguresAreLoggedAndReportedAsZero) {
  FakeProc proc;  // the process is there, its files are not
  ProcessStats stats(proc.root());
  core::Result<Desc> desc = stats.DoStats(core::Context::Background());
  ASSERT_TRUE(desc.ok());
  EXPECT_EQ(desc->cpu, 0);
  EXPECT_EQ(desc->memory, 0);
  const std::vector<std::string> lines = Logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("metrics_service Service DoStats selfProcessInfo.Percent failed: open "));
  EXPECT_THAT(lines[1], HasSubstr("metrics_service Service DoStats selfProcessInfo.MemoryPercent failed: open "));
  for (const std::string& line : lines) EXPECT_THAT(line, HasSubstr("logLevel=error"));

  // The memory figure does not need the CPU figure.
  proc.SetMemTotalKiB(1024);
  std::ofstream(proc.root() / "self" / "stat") << "garbage\n";
  desc = stats.DoStats(core::Context::Background());
  ASSERT_TRUE(desc.ok());
  EXPECT_EQ(desc->cpu, 0);
  EXPECT_EQ(Logged().size(), 4u);
}

TEST_F(ProcessStatsTest, WithoutAProcessFailsUntilItAppears) {
  TempDir dir;
  ProcessStats stats(dir.path());
  ASSERT_EQ(Logged().size(), 1u);
  EXPECT_THAT(Logged()[0], HasSubstr("metrics_service NewService NewProcess failed: process "));

  core::Result<Desc> desc = stats.DoStats(core::Context::Background());
  ASSERT_FALSE(desc.ok());
  EXPECT_THAT(desc.error().Text(), StartsWith("metrics_service Service DoStats NewProcess failed: process "));

  std::filesystem::create_directory(dir.path() / "self");
  desc = stats.DoStats(core::Context::Background());
  ASSERT_TRUE(desc.ok());
  EXPECT_EQ(desc->cpu, 0);
}

TEST(DescJson, CarriesCpuAndMemory) {
  std::string body;
  ASSERT_FALSE(json::Write(body, Desc{12.5, static_cast<double>(0.1f)}));
  EXPECT_EQ(body, R"({"cpu":12.5,"memory":0.10000000149011612})");
}

}  // namespace
}  // namespace metrics
