#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/service_config.hpp"
#include "config_fixture.hpp"

namespace config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// Defaults, with a password to mask and a string that needs escaping.
class MarshalTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    SetVar("RABBIT_MQ_PASSWORD", "s3cret");
    SetVar("RABBIT_MQ_VHOST", R"(a"b\c)");
    ASSERT_FALSE(Load(config_, Missing()));
  }

  ServiceConfig config_;
};

constexpr const char* kJson = R"({
    "ConfigEmbedding": {},
    "DiscoveryID": 0,
    "database": {
        "connect_timeout": 20,
        "host_statement_share": 50,
        "login_threads": 32,
        "max_idle_connections": 10,
        "max_idle_connections_total": 100,
        "max_idle_time": 300,
        "max_lifetime": 1800,
        "max_logins_per_host": 10,
        "max_opened_connections": 10,
        "max_waiting_per_host": 100,
        "odbc_connection": "DRIVER={Oracle 19 ODBC driver};DBQ=//{host}:{port}/{database};UID={login};)"
                             R"(PWD={password};NUM=US",
        "session_statement": "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS' )"
                             R"(NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF' )"
                             R"(NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF TZH:TZM' NLS_NUMERIC_CHARACTERS = '.,'",
        "statement_threads": 128
    },
    "debug": {
        "skip_cert_verify": false
    },
    "discovery": {
        "url": "http://127.0.0.1:6011"
    },
    "http": {
        "handler_threads": 256,
        "host": "127.0.0.1",
        "idle_timeout": 120,
        "max_header_size": 0,
        "max_queued_requests": 1024,
        "port": 6054,
        "read_header_timeout": 10,
        "read_timeout": 0,
        "write_timeout": 60
    },
    "log": {
        "lvl": 4,
        "path": "/tmp/platform/database-oracle.log",
        "with_response": false
    },
    "module": {
        "back_url": "http://127.0.0.1:6054"
    },
    "path": {
        "tmp_storage": ""
    },
    "rabbit_mq": {
        "host": "127.0.0.1",
        "password": "********",
        "port": "5672",
        "spool_path": "",
        "spool_size": 1073741824,
        "user": "guest",
        "vhost": "a\"b\\c"
    },
    "stop": {
        "delay": 5,
        "timeout": 20
    }
})";

TEST_F(MarshalTest, AnyFormatButEnvAndYamlIsIndentedJson) {
  for (const char* format : {"", "json", "xml"}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(config_.Marshal(format), kJson);
  }
}

TEST_F(MarshalTest, YamlIsASortedBlockMapping) {
  EXPECT_EQ(config_.Marshal("yaml"),
            "ConfigEmbedding: {}\n"
            "DiscoveryID: 0\n"
            "database:\n"
            "  connect_timeout: 20\n"
            "  host_statement_share: 50\n"
            "  login_threads: 32\n"
            "  max_idle_connections: 10\n"
            "  max_idle_connections_total: 100\n"
            "  max_idle_time: 300\n"
            "  max_lifetime: 1800\n"
            "  max_logins_per_host: 10\n"
            "  max_opened_connections: 10\n"
            "  max_waiting_per_host: 100\n"
            "  odbc_connection: \"DRIVER={Oracle 19 ODBC driver};DBQ=//{host}:{port}/{database};UID={login};"
            "PWD={password};NUM=US\"\n"
            "  session_statement: \"ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS' "
            "NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF' "
            "NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF TZH:TZM' NLS_NUMERIC_CHARACTERS = '.,'\"\n"
            "  statement_threads: 128\n"
            "debug:\n"
            "  skip_cert_verify: false\n"
            "discovery:\n"
            "  url: \"http://127.0.0.1:6011\"\n"
            "http:\n"
            "  handler_threads: 256\n"
            "  host: \"127.0.0.1\"\n"
            "  idle_timeout: 120\n"
            "  max_header_size: 0\n"
            "  max_queued_requests: 1024\n"
            "  port: 6054\n"
            "  read_header_timeout: 10\n"
            "  read_timeout: 0\n"
            "  write_timeout: 60\n"
            "log:\n"
            "  lvl: 4\n"
            "  path: \"/tmp/platform/database-oracle.log\"\n"
            "  with_response: false\n"
            "module:\n"
            "  back_url: \"http://127.0.0.1:6054\"\n"
            "path:\n"
            "  tmp_storage: \"\"\n"
            "rabbit_mq:\n"
            "  host: \"127.0.0.1\"\n"
            "  password: \"********\"\n"
            "  port: \"5672\"\n"
            "  spool_path: \"\"\n"
            "  spool_size: 1073741824\n"
            "  user: \"guest\"\n"
            "  vhost: \"a\\\"b\\\\c\"\n"
            "stop:\n"
            "  delay: 5\n"
            "  timeout: 20");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(MarshalTest, EnvIsOneLinePerSettingNamedAsItsVariable) {
  const std::string env = config_.Marshal("env");

  EXPECT_TRUE(env.ends_with('\n'));
  EXPECT_THAT(Lines(env), UnorderedElementsAreArray<std::string>({
                              "TESSARONYX_PLUGIN_ORACLE_DISCOVERYID=0",
                              "TESSARONYX_PLUGIN_ORACLE_LOG_LVL=4",
                              "TESSARONYX_PLUGIN_ORACLE_LOG_PATH=/tmp/platform/database-oracle.log",
                              "TESSARONYX_PLUGIN_ORACLE_LOG_WITH_RESPONSE=false",
                              "TESSARONYX_PLUGIN_ORACLE_HTTP_HOST=127.0.0.1",
                              "TESSARONYX_PLUGIN_ORACLE_HTTP_PORT=6054",
                              "TESSARONYX_PLUGIN_ORACLE_HTTP_MAX_HEADER_SIZE=0",
                              "TESSARONYX_PLUGIN_ORACLE_HTTP_READ_HEADER_TIMEOUT=10",
                              "TESSARONYX_PLUGIN_ORACLE_HTTP_READ_TIMEOUT=0",
                              "TESSARONYX_PLUGIN_ORACLE_HTTP_IDLE_TIMEOUT=120",
                              "TESSARONYX_PLUGIN_ORACLE_HTTP_WRITE_TIMEOUT=60",
                              "TESSARONYX_PLUGIN_ORACLE_HTTP_HANDLER_THREADS=256",
                              "TESSARONYX_PLUGIN_ORACLE_HTTP_MAX_QUEUED_REQUESTS=1024",
                              "TESSARONYX_PLUGIN_ORACLE_STOP_DELAY=5",
                              "TESSARONYX_PLUGIN_ORACLE_STOP_TIMEOUT=20",
                              "TESSARONYX_PLUGIN_ORACLE_RABBIT_MQ_USER=guest",
                              "TESSARONYX_PLUGIN_ORACLE_RABBIT_MQ_PASSWORD=********",
                              "TESSARONYX_PLUGIN_ORACLE_RABBIT_MQ_HOST=127.0.0.1",
                              "TESSARONYX_PLUGIN_ORACLE_RABBIT_MQ_PORT=5672",
                              R"(TESSARONYX_PLUGIN_ORACLE_RABBIT_MQ_VHOST=a"b\c)",
                              "TESSARONYX_PLUGIN_ORACLE_RABBIT_MQ_SPOOL_PATH=",
                              "TESSARONYX_PLUGIN_ORACLE_RABBIT_MQ_SPOOL_SIZE=1073741824",
                              "TESSARONYX_PLUGIN_ORACLE_PATH_TMP_STORAGE=",
                              "TESSARONYX_PLUGIN_ORACLE_MODULE_BACK_URL=http://127.0.0.1:6054",
                              "TESSARONYX_PLUGIN_ORACLE_DISCOVERY_URL=http://127.0.0.1:6011",
                              "TESSARONYX_PLUGIN_ORACLE_DATABASE_MAX_OPENED_CONNECTIONS=10",
                              "TESSARONYX_PLUGIN_ORACLE_DATABASE_MAX_IDLE_CONNECTIONS=10",
                              "TESSARONYX_PLUGIN_ORACLE_DATABASE_MAX_IDLE_CONNECTIONS_TOTAL=100",
                              "TESSARONYX_PLUGIN_ORACLE_DATABASE_MAX_IDLE_TIME=300",
                              "TESSARONYX_PLUGIN_ORACLE_DATABASE_MAX_LIFETIME=1800",
                              "TESSARONYX_PLUGIN_ORACLE_DATABASE_CONNECT_TIMEOUT=20",
                              "TESSARONYX_PLUGIN_ORACLE_DATABASE_LOGIN_THREADS=32",
                              "TESSARONYX_PLUGIN_ORACLE_DATABASE_STATEMENT_THREADS=128",
                              "TESSARONYX_PLUGIN_ORACLE_DATABASE_MAX_LOGINS_PER_HOST=10",
                              "TESSARONYX_PLUGIN_ORACLE_DATABASE_HOST_STATEMENT_SHARE=50",
                              "TESSARONYX_PLUGIN_ORACLE_DATABASE_MAX_WAITING_PER_HOST=100",
                              "TESSARONYX_PLUGIN_ORACLE_DATABASE_ODBC_CONNECTION=DRIVER={Oracle 19 ODBC driver};"
                              "DBQ=//{host}:{port}/{database};UID={login};PWD={password};NUM=US",
                              "TESSARONYX_PLUGIN_ORACLE_DATABASE_SESSION_STATEMENT=ALTER SESSION SET "
                              "NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS' NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF' "
                              "NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF TZH:TZM' NLS_NUMERIC_CHARACTERS = '.,'",
                              "TESSARONYX_PLUGIN_ORACLE_DEBUG_SKIP_CERT_VERIFY=false",
                          }));
}

TEST_F(MarshalTest, PasswordNeverAppearsInTheClear) {
  for (const char* format : {"env", "yaml", "json"}) {
    SCOPED_TRACE(format);
    EXPECT_THAT(config_.Marshal(format), Not(HasSubstr("s3cret")));
  }
}

TEST(MarshalWithoutInit, ReportsTheRecordCannotBeRead) {
  ServiceConfig config;
  EXPECT_EQ(config.Marshal("json"), "error while decode config struct");
}

// Every setting away from its default, with strings that read as numbers, booleans or YAML syntax.
class RoundTripTest : public ConfigTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    const std::pair<const char*, const char*> values[] = {
        {"DISCOVERYID", "18446744073709551615"},
        {"LOG_LVL", "6"},
        {"LOG_PATH", "/var/log/a b.log"},
        {"LOG_WITH_RESPONSE", "true"},
        {"HTTP_HOST", ""},
        {"HTTP_PORT", "8443"},
        {"HTTP_MAX_HEADER_SIZE", "-1"},
        {"HTTP_READ_HEADER_TIMEOUT", "-1"},
        {"HTTP_READ_TIMEOUT", "30"},
        {"HTTP_IDLE_TIMEOUT", "0"},
        {"HTTP_WRITE_TIMEOUT", "0"},
        {"HTTP_HANDLER_THREADS", "8"},
        {"HTTP_MAX_QUEUED_REQUESTS", "0"},
        {"DATABASE_CONNECT_TIMEOUT", "5"},
        {"DATABASE_MAX_IDLE_CONNECTIONS_TOTAL", "7"},
        {"RABBIT_MQ_USER", "null"},
        {"RABBIT_MQ_PORT", "5673"},
        {"RABBIT_MQ_VHOST", "true"},
        {"RABBIT_MQ_SPOOL_PATH", "/var/lib/x y/spool"},
        {"RABBIT_MQ_SPOOL_SIZE", "250"},
        {"PATH_TMP_STORAGE", "a: b # c"},
        {"MODULE_BACK_URL", "http://[::1]:6054/x?y=1&z=<2>"},
        {"DATABASE_ODBC_CONNECTION", "DRIVER={PostgreSQL Unicode};SERVER={host}"},
        {"DEBUG_SKIP_CERT_VERIFY", "1"},
    };
    for (const auto& [suffix, value] : values) SetVar(suffix, value);
    ASSERT_FALSE(Load(source_, Missing()));
    UnsetVars();
  }

  ServiceConfig source_;
};

TEST_P(RoundTripTest, PrintedConfigurationReadsBackToTheSameValues) {
  const std::string printed = source_.Marshal(GetParam());
  const std::string file = WriteFile(std::string("echo.") + GetParam(), printed);
  ServiceConfig copy;
  ASSERT_FALSE(Load(copy, file));
  EXPECT_EQ(copy.Marshal(GetParam()), printed);
  EXPECT_EQ(copy.discovery_id, source_.discovery_id);
  EXPECT_EQ(copy.rabbit_mq.port, "5673");
  EXPECT_EQ(copy.rabbit_mq.vhost, "true");
  EXPECT_EQ(copy.rabbit_mq.spool_path, "/var/lib/x y/spool");
  EXPECT_EQ(copy.rabbit_mq.spool_size, 250);
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTripTest, ::testing::Values("json", "yaml"));

TEST_F(RoundTripTest, EnvLinesSetTheVariablesThatReproduceTheConfiguration) {
  const std::string printed = source_.Marshal("env");
  for (const std::string& line : Lines(printed)) {
    const auto equals = line.find('=');
    ASSERT_NE(equals, std::string::npos) << line;
    ASSERT_TRUE(line.starts_with(kVarPrefix)) << line;
    SetVar(line.substr(kVarPrefix.size(), equals - kVarPrefix.size()), line.substr(equals + 1));
  }
  ServiceConfig copy;
  ASSERT_FALSE(Load(copy, Missing()));
  EXPECT_EQ(copy.Marshal("json"), source_.Marshal("json"));
}

}  // namespace
}  // namespace config
