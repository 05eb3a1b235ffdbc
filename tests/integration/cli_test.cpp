// The program's commands as a user runs them: statuses, what they print,
// where the configuration comes from.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "process.hpp"

namespace {

using testsupport::ProcessOptions;
using testsupport::RunProgram;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cli-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Options that keep the program away from the machine's own configuration and log folder.
  ProcessOptions Options(std::vector<std::string> args) const {
    ProcessOptions options;
    options.args = std::move(args);
    options.env["TESSARONYX_PLUGIN_ORACLE_LOG_PATH"] = (dir_ / "service.log").string();
    return options;
  }

  void WriteFile(const fs::path& path, const std::string& text) const { std::ofstream(path) << text; }

  fs::path dir_;
};

TEST_F(CliTest, VersionPrintsTheConnectorVersion) {
  auto result = RunProgram(DATABASE_ORACLE_BINARY, Options({"version"}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Version: 2.9.1\n");
}

TEST_F(CliTest, CommandLineErrorsAreOneLineWithStatusOne) {
  const std::vector<std::vector<std::string>> cases = {{}, {"run", "version"}, {"--bogus", "version"}, {"launch"}};
  for (const auto& args : cases) {
    auto result = RunProgram(DATABASE_ORACLE_BINARY, Options(args));
    EXPECT_EQ(result.status, 1) << ::testing::PrintToString(args);
    EXPECT_THAT(result.err, StartsWith("database-oracle: error: ")) << ::testing::PrintToString(args);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

TEST_F(CliTest, HelpEndsWithStatusZero) {
  auto result = RunProgram(DATABASE_ORACLE_BINARY, Options({"--help"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.out, HasSubstr("Run server"));
  EXPECT_THAT(result.out, HasSubstr("Config path"));
}

TEST_F(CliTest, EchoPrintsHeadersThenTheConfigurationAsJson) {
  WriteFile(dir_ / "config.json", R"({"http": {"PORT": 7001}, "rabbit_mq": {"password": "hunter2"}})");
  auto result = RunProgram(DATABASE_ORACLE_BINARY, Options({"echo", "--config", (dir_ / "config.json").string()}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, StartsWith("ENV prefix: tessaronyx_plugin_oracle \n"
                                     "Default config path: /etc/tessaronyx/platform/plugins/database-oracle/"
                                     "config.json\n{\n    \"ConfigEmbedding\": {},\n    \"DiscoveryID\": 0,\n"));
  EXPECT_THAT(result.out, HasSubstr("        \"port\": 7001,\n"));
  EXPECT_THAT(result.out, HasSubstr("\"host\": \"127.0.0.1\""));
  EXPECT_THAT(result.out, Not(HasSubstr("hunter2")));
  EXPECT_THAT(result.err, HasSubstr("Using config file: " + (dir_ / "config.json").string()));
}

TEST_F(CliTest, EchoEnvLinesNameTheirVariables) {
  auto options = Options({"echo", "--format", "env"});
  options.env["TESSARONYX_PLUGIN_ORACLE_HTTP_HOST"] = "";
  options.env["TESSARONYX_PLUGIN_ORACLE_HTTP_IDLE_TIMEOUT"] = "30";
  options.env["TESSARONYX_PLUGIN_ORACLE_HTTP_MAX_QUEUED_REQUESTS"] = "16";
  auto result = RunProgram(DATABASE_ORACLE_BINARY, options);
  EXPECT_EQ(result.status, 0) << result.err;
  std::set<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_TRUE(lines.count("TESSARONYX_PLUGIN_ORACLE_DISCOVERYID=0"));
  EXPECT_TRUE(lines.count("TESSARONYX_PLUGIN_ORACLE_HTTP_HOST=")) << "set but empty counts";
  EXPECT_TRUE(lines.count("TESSARONYX_PLUGIN_ORACLE_HTTP_PORT=6054"));
  EXPECT_TRUE(lines.count("TESSARONYX_PLUGIN_ORACLE_HTTP_READ_HEADER_TIMEOUT=10"));
  EXPECT_TRUE(lines.count("TESSARONYX_PLUGIN_ORACLE_HTTP_IDLE_TIMEOUT=30"));
  EXPECT_TRUE(lines.count("TESSARONYX_PLUGIN_ORACLE_HTTP_HANDLER_THREADS=256"));
  EXPECT_TRUE(lines.count("TESSARONYX_PLUGIN_ORACLE_HTTP_MAX_QUEUED_REQUESTS=16"));
  EXPECT_FALSE(lines.count("TESSARONYX_PLUGIN_ORACLE_RABBIT_MQ_PASSWORD=plumo"));
}

TEST_F(CliTest, ConfigPathIsResolvedFromHomeOrWorkingDirectory) {
  fs::create_directories(dir_ / "home");
  WriteFile(dir_ / "home" / "c.yaml", "http:\n  port: 7100\n");
  WriteFile(dir_ / "relative.yaml", "http:\n  port: 7200\n");

  auto from_home = Options({"echo", "--format", "env", "--config", "~/c.yaml"});
  from_home.env["HOME"] = (dir_ / "home").string();
  EXPECT_THAT(RunProgram(DATABASE_ORACLE_BINARY, from_home).out, HasSubstr("HTTP_PORT=7100\n"));

  auto relative = Options({"--config", "relative.yaml", "echo", "--format", "env"});
  relative.cwd = dir_.string();
  EXPECT_THAT(RunProgram(DATABASE_ORACLE_BINARY, relative).out, HasSubstr("HTTP_PORT=7200\n"));
}

TEST_F(CliTest, ValueOfTheWrongTypeAbortsWithStatusTwo) {
  auto options = Options({"version"});
  options.env["TESSARONYX_PLUGIN_ORACLE_HTTP_PORT"] = "not-a-port";
  auto result = RunProgram(DATABASE_ORACLE_BINARY, options);
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.err, HasSubstr("tools ConfigEmbedding Init Unmarshal failed: "));
  EXPECT_EQ(result.out, "");
}

TEST_F(CliTest, MalformedConfigFileIsLoggedAndDefaultsApply) {
  WriteFile(dir_ / "broken.json", "{not json");
  auto result = RunProgram(DATABASE_ORACLE_BINARY,
                    Options({"echo", "--format", "env", "--config", (dir_ / "broken.json").string()}));
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.err, HasSubstr("tools ConfigEmbedding Init MergeInConfig failed: "));
  EXPECT_THAT(result.out, HasSubstr("HTTP_PORT=6054\n"));
}

}  // namespace
