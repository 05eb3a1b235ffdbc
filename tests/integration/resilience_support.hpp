#pragma once
// What the tests of the service among misbehaving peers share: the service
// started with settings of the test's own, request bodies for a healthy and
// a silent database host and a look at the sessions on the server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "db/handle.hpp"
#include "running_service.hpp"
#include "silent_server.hpp"

namespace testsupport {

// A stream far longer than any test reads, on sessions of a login of its own
// so that the server's list of sessions tells them apart. Rows come at once:
// the server keeps the whole output of a set-returning function before the
// first row, so each function here returns few.
inline constexpr char kEndlessStream[] =
    "select a, b, repeat('x', 1000) as pad from generate_series(1, 100000) a cross join generate_series(1, 1000) b";
inline constexpr char kStreamLogin[] = "oracle_test_stream";
inline constexpr char kStreamPassword[] = "stream_pw";

inline std::string LastLines(const std::string& text, int count) {
  std::size_t start = text.size();
  for (int i = 0; i <= count && start > 0; ++i) start = text.rfind('\n', start - 1);
  return start == std::string::npos ? text : text.substr(start + 1);
}

// Polls `condition` for up to a minute.
inline bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

class ResilienceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = TestDatabaseFromEnvironment();
    if (!db) GTEST_SKIP() << kNoTestDatabase;
    db_ = *db;
  }

  void StartService(std::map<std::string, std::string> env, std::vector<std::string> launcher = {}) {
    service_ = std::make_unique<RunningService>(std::move(env), FreePort(), std::move(launcher));
    ASSERT_TRUE(service_->Listening()) << service_->process().OutputSoFar();
  }

  static std::string Fields(std::string_view host, std::string_view port, std::string_view database,
                            std::string_view login, std::string_view password) {
    return fmt::format(
        R"([{{"name":"host","value":"{}"}},{{"name":"port","value":"{}"}},{{"name":"database","value":"{}"}},)"
        R"({{"name":"login","value":"{}"}},{{"name":"password","value":"{}"}}])",
        host, port, database, login, password);
  }
  std::string Healthy() const { return Fields(db_.host, db_.port, db_.database, db_.user, db_.password); }
  std::string StreamLogin() const { return Fields(db_.host, db_.port, db_.database, kStreamLogin, kStreamPassword); }
  static std::string SilentHost(const SilentServer& server) {
    return Fields("127.0.0.1", std::to_string(server.port()), "db", "u", "p");
  }
  static std::string QueryBody(const std::string& connect_fields, std::string_view sql, std::string_view extra = "") {
    return fmt::format(R"({{"connect_fields":{},"query_fields":[{{"name":"sql","value":"{}"}}]{}}})", connect_fields,
                       sql, extra);
  }

  // A request on a connection of its own; status 0 when the service did not answer.
  int TryFetch(std::string_view target, const std::string& body) const {
    try {
      return service_->Fetch("POST", target, body).status;
    } catch (const std::exception&) {
      return 0;
    }
  }

  // Sessions of the stream login on the server, seen from a session of the test's own.
  int StreamSessions() const {
    auto handle = db::Handle::Open(db_.Url(), db_.Sessions());
    auto rows = handle->Query(core::Context::Background(),
                              fmt::format("select count(*) from pg_stat_activity where usename = '{}'", kStreamLogin));
    std::vector<db::Value> values;
    if (!rows || !rows->Next() || rows->Scan(values)) return -1;
    return std::stoi(std::get<db::Number>(values.front()).text);
  }

  TestDatabase db_;
  std::unique_ptr<RunningService> service_;
};

}  // namespace testsupport
