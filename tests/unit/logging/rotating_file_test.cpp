#include "logging/rotating_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "logging_fixtures.hpp"

namespace logging {
namespace {

namespace fs = std::filesystem;
using ::logging_test::ReadFile;
using ::logging_test::ReadGzip;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Lines of 40 bytes; with a limit of 100 bytes a file holds two of them.
std::string Line(int n) {
  std::string line = "line " + std::to_string(n) + " ";
  line.resize(39, '.');
  return line + "\n";
}
constexpr std::uint64_t kTinyLimit = 100;

class RotatingFileTest : public ::testing::Test {
 protected:
  // The backups in the directory, oldest first (their names sort by time).
  std::vector<fs::path> Backups() const {
    std::vector<fs::path> backups;
    for (const auto& item : fs::directory_iterator(path_.parent_path())) {
      if (item.path() != path_) backups.push_back(item.path());
    }
    std::sort(backups.begin(), backups.end());
    return backups;
  }

  logging_test::TempDir dir_;
  fs::path path_ = dir_.path() / "logs" / "nested" / "database-oracle.log";
};

TEST_F(RotatingFileTest, CreatesMissingDirectoriesAndWritesOnFlush) {
  RotatingFile file(path_, kTinyLimit);
  ASSERT_FALSE(file.Write(Line(1), false));
  file.Flush();
  EXPECT_EQ(ReadFile(path_), Line(1));
}

TEST_F(RotatingFileTest, ErrorsAndWorseAreWrittenAtOnce) {
  RotatingFile file(path_, kTinyLimit);
  ASSERT_FALSE(file.Write(Line(1), false));
  ASSERT_FALSE(file.Write(Line(2), true));
  EXPECT_EQ(ReadFile(path_), Line(1) + Line(2));
}

TEST_F(RotatingFileTest, WritesWhatIsLeftWhenDestroyed) {
  {
    RotatingFile file(path_, kTinyLimit);
    ASSERT_FALSE(file.Write(Line(1), false));
  }
  EXPECT_EQ(ReadFile(path_), Line(1));
}

TEST_F(RotatingFileTest, AppendsToAnExistingFile) {
  fs::create_directories(path_.parent_path());
  std::ofstream(path_) << Line(0);
  {
    RotatingFile file(path_, kTinyLimit);
    ASSERT_FALSE(file.Write(Line(1), false));
  }
  EXPECT_EQ(ReadFile(path_), Line(0) + Line(1));
  EXPECT_THAT(Backups(), IsEmpty());
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldExceedTheLimitAndCompressesTheBackup) {
  RotatingFile file(path_, kTinyLimit);
  const auto before = std::chrono::system_clock::now();
  for (int n = 1; n <= 3; ++n) ASSERT_FALSE(file.Write(Line(n), false));
  file.Flush();
  file.WaitForBackups();

  EXPECT_EQ(ReadFile(path_), Line(3));
  const auto backups = Backups();
  ASSERT_THAT(backups, SizeIs(1));
  const std::string name = backups[0].filename().string();
  // database-oracle-2024-05-01T13-02-11.123.log.gz
  EXPECT_THAT(name, AllOf(StartsWith("database-oracle-"), EndsWith(".log.gz"), SizeIs(46)));
  const auto rotated_at = BackupLayout(path_).TimeOf(name);
  ASSERT_TRUE(rotated_at.has_value()) << name;
  EXPECT_GE(*rotated_at, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(*rotated_at, std::chrono::system_clock::now());
  EXPECT_EQ(ReadGzip(backups[0]), Line(1) + Line(2));
}

TEST_F(RotatingFileTest, KeepsTheThreeNewestBackups) {
  RotatingFile file(path_, kTinyLimit);
  // Two lines per file: lines 1..12 make five backups and the current file.
  for (int n = 1; n <= 12; ++n) ASSERT_FALSE(file.Write(Line(n), false));
  file.Flush();
  file.WaitForBackups();

  std::vector<std::string> contents;
  for (const auto& backup : Backups()) contents.push_back(ReadGzip(backup));
  EXPECT_THAT(contents, ElementsAre(Line(5) + Line(6), Line(7) + Line(8), Line(9) + Line(10)));
  EXPECT_EQ(ReadFile(path_), Line(11) + Line(12));
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThan28Days) {
  fs::create_directories(path_.parent_path());
  const auto old_backup = path_.parent_path() / "database-oracle-2000-01-01T00-00-00.000.log.gz";
  const auto unrelated = path_.parent_path() / "database-oracle-notes.log";
  std::ofstream(old_backup) << "old";
  std::ofstream(unrelated) << "keep";
  RotatingFile file(path_, kTinyLimit);
  ASSERT_FALSE(file.Write(Line(1), false));
  file.WaitForBackups();
  EXPECT_FALSE(fs::exists(old_backup));
  EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(RotatingFileTest, RefusesALineLargerThanTheLimit) {
  RotatingFile file(path_, kTinyLimit);
  EXPECT_EQ(file.Write(std::string(101, 'x'), false).Text(), "write length 101 exceeds maximum file size 100");
  EXPECT_FALSE(file.Write(std::string(100, 'x'), false));
}

TEST_F(RotatingFileTest, ReportsADirectoryThatCannotBeMade) {
  std::ofstream(dir_.path() / "plain-file") << "";
  RotatingFile file(dir_.path() / "plain-file" / "sub" / "app.log", kTinyLimit);
  EXPECT_THAT(file.Write(Line(1), false).Text(), StartsWith("can't make directories for new logfile: "));
}

// /dev/full refuses every write; the limit is the default one, so the test
// never rotates (renames) it.
TEST(RotatingFileFailureTest, AFailedWriteFailsItsRecordOrTheNextOne) {
  RotatingFile file("/dev/full");
  EXPECT_THAT(file.Write(Line(1), true).Text(), StartsWith("write /dev/full: "));
  ASSERT_FALSE(file.Write(Line(2), false));  // held back
  file.Flush();
  EXPECT_THAT(file.Write(Line(3), false).Text(), StartsWith("write /dev/full: "));
  EXPECT_FALSE(file.Write(Line(4), false));
}

TEST(BackupLayoutTest, NamesBackupsByUtcTimeBeforeTheExtension) {
  const auto time = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(13) +
                    std::chrono::minutes(2) + std::chrono::seconds(11) + std::chrono::milliseconds(123);
  EXPECT_EQ(BackupLayout("/tmp/platform/database-oracle.log").NameAt(time),
            "/tmp/platform/database-oracle-2024-05-01T13-02-11.123.log");
  EXPECT_EQ(BackupLayout("/var/log/app").NameAt(time), "/var/log/app-2024-05-01T13-02-11.123");
  EXPECT_EQ(BackupLayout("/tmp/platform/database-oracle.log").TimeOf("database-oracle-2024-05-01T13-02-11.123.log.gz"),
            time);
  EXPECT_EQ(BackupLayout("/tmp/platform/database-oracle.log").TimeOf("database-oracle-2024-05-01.log"), std::nullopt);
}

}  // namespace
}  // namespace logging
