#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/service_config.hpp"
#include "config_fixture.hpp"

namespace config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The start-up log line that carries message, or "" when there is none.
std::string LogLine(const std::string& log, const std::string& message) {
  const auto at = log.find(message);
  if (at == std::string::npos) return "";
  const auto begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

TEST_F(ConfigTest, WithoutFileOrVariablesHoldsTheDefaults) {
  ServiceConfig config;
  ASSERT_FALSE(Load(config, Missing()));

  EXPECT_EQ(config.discovery_id, 0u);
  EXPECT_EQ(config.log.lvl, 4u);
  EXPECT_EQ(config.log.path, "/tmp/platform/database-oracle.log");
  EXPECT_FALSE(config.log.with_response);
  EXPECT_EQ(config.http.host, "127.0.0.1");
  EXPECT_EQ(config.http.port, 6054u);
  EXPECT_EQ(config.http.max_header_size, 0);
  EXPECT_EQ(config.http.read_timeout, 0);
  EXPECT_EQ(config.rabbit_mq.user, "guest");
  EXPECT_EQ(config.rabbit_mq.password, "plumo");
  EXPECT_EQ(config.rabbit_mq.host, "127.0.0.1");
  EXPECT_EQ(config.rabbit_mq.port, "5672");
  EXPECT_EQ(config.rabbit_mq.vhost, "");
  EXPECT_EQ(config.rabbit_mq.spool_path, "");
  EXPECT_EQ(config.rabbit_mq.spool_size, 1073741824);
  EXPECT_EQ(config.path.tmp_storage_path, "");
  EXPECT_EQ(config.module.back_url, "http://127.0.0.1:6054");
  EXPECT_EQ(config.discovery.url, "http://127.0.0.1:6011");
  EXPECT_EQ(config.database.max_opened_connections, 10);
  EXPECT_EQ(config.database.max_idle_connections, 10);
  EXPECT_EQ(config.database.max_idle_time, 300);
  EXPECT_EQ(config.database.max_lifetime, 1800);
  EXPECT_EQ(config.database.odbc_connection,
            "DRIVER={Oracle 19 ODBC driver};DBQ=//{host}:{port}/{database};UID={login};PWD={password};NUM=US");
  EXPECT_TRUE(config.database.session_statement.starts_with("ALTER SESSION SET NLS_DATE_FORMAT = "))
      << config.database.session_statement;
  EXPECT_FALSE(config.debug.skip_cert_verify);

  EXPECT_THAT(LogLine(log_, "tools ConfigEmbedding Init MergeInConfig failed: open " + Missing()),
              HasSubstr("level=error"));
  EXPECT_THAT(LogLine(log_, "Using config file: " + Missing()), HasSubstr("level=info"));
}

struct FileCase {
  const char* name;
  const char* content;
};

class LayeringTest : public ConfigTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(LayeringTest, EnvironmentOverridesFileOverridesDefaults) {
  SetVar("LOG_LVL", "5");
  ServiceConfig config;
  ASSERT_FALSE(Load(config, WriteFile(GetParam().name, GetParam().content)));

  EXPECT_EQ(config.log.lvl, 5u);
  EXPECT_EQ(config.log.path, "/var/log/oracle.log");
  EXPECT_TRUE(config.log.with_response);
  EXPECT_EQ(config.discovery_id, 42u);
  EXPECT_EQ(config.http.port, 8080u);
  // The rest of a group the file names keeps its defaults.
  EXPECT_EQ(config.http.host, "127.0.0.1");
  EXPECT_EQ(config.http.read_timeout, 0);
  // Formed from the default port, not from the configured one.
  EXPECT_EQ(config.module.back_url, "http://127.0.0.1:6054");
  // A number in the file for a string member.
  EXPECT_EQ(config.rabbit_mq.port, "5673");
  EXPECT_THAT(log_, Not(HasSubstr("MergeInConfig")));
  EXPECT_THAT(log_, HasSubstr("Using config file: " + (dir_ / GetParam().name).string()));
}

constexpr const char* kYaml =
    "DiscoveryID: 42\n"
    "log:\n"
    "  lvl: 2\n"
    "  path: /var/log/oracle.log\n"
    "  with_response: true\n"
    "http:\n"
    "  port: 8080\n"
    "rabbit_mq:\n"
    "  port: 5673\n";

INSTANTIATE_TEST_SUITE_P(
    Formats, LayeringTest,
    ::testing::Values(FileCase{"config.json", R"({
        "DiscoveryID": 42,
        "log": {"lvl": 2, "path": "/var/log/oracle.log", "with_response": true},
        "http": {"port": 8080},
        "rabbit_mq": {"port": 5673}
      })"},
                      FileCase{"config.yaml", kYaml}, FileCase{"conf.d/config.yml", kYaml}));

TEST_F(ConfigTest, FileKeysMatchWithoutRegardToCase) {
  ServiceConfig config;
  ASSERT_FALSE(Load(config, WriteFile("config.json", R"({
      "discoveryid": 7,
      "HTTP": {"Port": 9000},
      "Rabbit_MQ": {"VHOST": "analytics"}
    })")));

  EXPECT_EQ(config.discovery_id, 7u);
  EXPECT_EQ(config.http.port, 9000u);
  EXPECT_EQ(config.rabbit_mq.vhost, "analytics");
}

TEST_F(ConfigTest, FileValuesOfAnotherKindAreTakenInTheirPlainForm) {
  ServiceConfig config;
  ASSERT_FALSE(Load(config, WriteFile("config.json", R"({
      "rabbit_mq": {"vhost": true, "user": 12.5},
      "database": {"max_idle_connections": 2e1},
      "debug": {"skip_cert_verify": "True"},
      "http": {"host": null}
    })")));

  EXPECT_EQ(config.rabbit_mq.vhost, "true");
  EXPECT_EQ(config.rabbit_mq.user, "12.5");
  EXPECT_EQ(config.database.max_idle_connections, 20);
  EXPECT_TRUE(config.debug.skip_cert_verify);
  // A null leaves the default.
  EXPECT_EQ(config.http.host, "127.0.0.1");
}

TEST_F(ConfigTest, UnknownKeysAreIgnored) {
  ServiceConfig config;
  ASSERT_FALSE(Load(config, WriteFile("config.yaml",
                                      "ConfigEmbedding:\n  value: 1\n"
                                      "unknown: [1, 2]\n"
                                      "http:\n  port: 7000\n  extra:\n    deep: true\n")));

  EXPECT_EQ(config.http.port, 7000u);
  EXPECT_THAT(log_, Not(HasSubstr("MergeInConfig")));
}

TEST_F(ConfigTest, SetButEmptyVariableSetsTheEmptyValue) {
  SetVar("HTTP_HOST", "");
  SetVar("LOG_LVL", "");
  SetVar("LOG_WITH_RESPONSE", "");
  SetVar("DISCOVERYID", "");
  ServiceConfig config;
  ASSERT_FALSE(Load(config, WriteFile("config.json", R"({"log": {"with_response": true, "lvl": 6}})")));

  EXPECT_EQ(config.http.host, "");
  EXPECT_EQ(config.log.lvl, 0u);
  EXPECT_FALSE(config.log.with_response);
  EXPECT_EQ(config.discovery_id, 0u);
}

TEST_F(ConfigTest, VariablesConvertUpToTheLimitsOfEachType) {
  SetVar("DISCOVERYID", "18446744073709551615");
  SetVar("HTTP_PORT", "4294967295");
  SetVar("HTTP_MAX_HEADER_SIZE", "-9223372036854775808");
  SetVar("HTTP_READ_TIMEOUT", "9223372036854775807");
  ServiceConfig config;
  ASSERT_FALSE(Load(config, Missing()));

  EXPECT_EQ(config.discovery_id, 18446744073709551615u);
  EXPECT_EQ(config.http.port, 4294967295u);
  EXPECT_EQ(config.http.max_header_size, INT64_MIN);
  EXPECT_EQ(config.http.read_timeout, INT64_MAX);
}

TEST_F(ConfigTest, BooleansTakeTheUsualSpellings) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},  {"true", true},  {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // The file says the opposite, so that only a converted variable can pass.
    ScopedEnv env("TESSARONYX_PLUGIN_ORACLE_DEBUG_SKIP_CERT_VERIFY", text);
    const std::string file = WriteFile("config.json", expected ? R"({"debug": {"skip_cert_verify": false}})"
                                                               : R"({"debug": {"skip_cert_verify": true}})");
    ServiceConfig config;
    ASSERT_FALSE(Load(config, file));
    EXPECT_EQ(config.debug.skip_cert_verify, expected);
  }
}

struct FileNotReadCase {
  const char* name;
  const char* content;
};

class FileNotReadTest : public ConfigTest, public ::testing::WithParamInterface<FileNotReadCase> {};

TEST_P(FileNotReadTest, LogsTheFailureAndKeepsDefaultsAndEnvironment) {
  SetVar("LOG_LVL", "6");
  const std::string path = WriteFile(GetParam().name, GetParam().content);
  ServiceConfig config;
  ASSERT_FALSE(Load(config, path));

  EXPECT_EQ(config.http.port, 6054u);
  EXPECT_EQ(config.log.lvl, 6u);
  EXPECT_THAT(LogLine(log_, "tools ConfigEmbedding Init MergeInConfig failed: "), HasSubstr("level=error"));
  EXPECT_THAT(LogLine(log_, "Using config file: " + path), HasSubstr("level=info"));
}

INSTANTIATE_TEST_SUITE_P(Files, FileNotReadTest,
                         ::testing::Values(FileNotReadCase{"config", R"({"http": {"port": 1}})"},
                                           FileNotReadCase{"conf.json/config", R"({"http": {"port": 1}})"},
                                           FileNotReadCase{"config.toml", R"({"http": {"port": 1}})"},
                                           FileNotReadCase{"broken.json", R"({"http": {"port": 1})"},
                                           FileNotReadCase{"list.json", R"([{"http": {"port": 1}}])"},
                                           FileNotReadCase{"broken.yaml", "http:\n  port: [1\n"}));

TEST_F(ConfigTest, DirectoryAsFileIsLoggedNotFatal) {
  std::filesystem::create_directories(dir_ / "config.json");
  ServiceConfig config;
  ASSERT_FALSE(Load(config, (dir_ / "config.json").string()));
  EXPECT_THAT(LogLine(log_, "tools ConfigEmbedding Init MergeInConfig failed: "), HasSubstr("level=error"));
}

struct TypeErrorCase {
  const char* variable;  // nullptr: the value is a file's content
  const char* value;
  const char* error;
};

class TypeErrorTest : public ConfigTest, public ::testing::WithParamInterface<TypeErrorCase> {};

TEST_P(TypeErrorTest, ReturnsTheConversionErrorAndChangesNothing) {
  const TypeErrorCase& c = GetParam();
  std::string path = Missing();
  if (c.variable) {
    SetVar(c.variable, c.value);
  } else {
    path = WriteFile("config.json", c.value);
  }
  // A good value next to the bad one must not be half applied.
  SetVar("HTTP_HOST", "10.0.0.1");
  ServiceConfig config;
  const core::Error err = Load(config, path);

  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), std::string("tools ConfigEmbedding Init Unmarshal failed: ") + c.error);
  EXPECT_EQ(config.http.host, "127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(
    Values, TypeErrorTest,
    ::testing::Values(
        TypeErrorCase{"HTTP_PORT", "abc", R"(http.port: "abc" is not an unsigned 32-bit decimal number)"},
        TypeErrorCase{"HTTP_PORT", " 80", R"(http.port: " 80" is not an unsigned 32-bit decimal number)"},
        TypeErrorCase{"HTTP_PORT", "4294967296",
                      R"(http.port: "4294967296" is out of range for an unsigned 32-bit decimal number)"},
        TypeErrorCase{"DISCOVERYID", "-1", R"(DiscoveryID: "-1" is not an unsigned 64-bit decimal number)"},
        TypeErrorCase{"HTTP_READ_TIMEOUT", "9223372036854775808",
                      R"(http.read_timeout: "9223372036854775808" is out of range for a signed 64-bit decimal number)"},
        TypeErrorCase{"LOG_WITH_RESPONSE", "yes", R"(log.with_response: "yes" is not a boolean)"},
        TypeErrorCase{nullptr, R"({"http": {"port": 80.5}})",
                      R"(http.port: "80.5" is not an unsigned 32-bit decimal number)"},
        TypeErrorCase{nullptr, R"({"log": {"lvl": true}})",
                      R"(log.lvl: "true" is not an unsigned 32-bit decimal number)"},
        TypeErrorCase{nullptr, R"({"http": {"port": [80]}})", "http.port: a group or a list where a value belongs"}));

TEST_F(ConfigTest, InitializeWithoutPathReadsTheDefaultPath) {
  if (std::filesystem::exists(kDefaultConfigPath)) GTEST_SKIP() << "a configuration file exists at the default path";
  SetVar("HTTP_PORT", "7100");
  ::testing::internal::CaptureStderr();
  const core::Error err = Initialize("");
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(err);
  EXPECT_THAT(log, HasSubstr("Using config file: " + std::string(kDefaultConfigPath)));
  EXPECT_EQ(Service().http.port, 7100u);
  EXPECT_EQ(Service().http.host, "127.0.0.1");
}

}  // namespace
}  // namespace config
