// The running service when peers misbehave: a database host that accepts
// connections and never answers, clients that stop reading, and a stop in
// the middle of both. Requests of others go on being served.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "resilience_support.hpp"

namespace testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Clients that ask for a long stream and read nothing: once their buffers are
// full and the write time limit has passed they are cut off, their
// statements cancelled and their sessions closed on the server, and others
// with the same settings are served again.
TEST_F(ResilienceTest, ClientsThatStopReadingAreCutOffAndTheirStatementsEnd) {
  StartService({{"TESSARONYX_PLUGIN_ORACLE_HTTP_WRITE_TIMEOUT", "1"}});
  constexpr int kStalled = 12;
  std::vector<std::unique_ptr<http::testing::TestClient>> stalled;
  KeepDraining draining(*service_);
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<http::testing::TestClient>(service_->port()));
    stalled.back()->SendRequest("POST", "/api/v1/load-data",
                                QueryBody(StreamLogin(), kEndlessStream, R"(,"limit":1000)"));
  }
  // The statements run (on the ten sessions of their settings, the others
  // waiting their turn), then end with their sessions.
  EXPECT_TRUE(Eventually([&] { return StreamSessions() > 0; }));
  EXPECT_TRUE(Eventually([&] { return StreamSessions() == 0; })) << StreamSessions() << " still on the server";
  EXPECT_EQ(TryFetch("/api/v1/get-rows", QueryBody(StreamLogin(), "select 1 as one from dual")), 200);
}

// A stop while requests wait for a silent host, clients stall and others are
// served: the stop ends in order, within its budget, with status 0.
TEST_F(ResilienceTest, AStopInTheMiddleOfItAllEndsInOrder) {
  StartService({{"TESSARONYX_PLUGIN_ORACLE_DATABASE_CONNECT_TIMEOUT", "60"},
                {"TESSARONYX_PLUGIN_ORACLE_HTTP_WRITE_TIMEOUT", "60"},
                {"TESSARONYX_PLUGIN_ORACLE_STOP_TIMEOUT", "2"}});
  SilentServer silent;
  std::vector<std::thread> clients;
  std::atomic<bool> stopping{false};
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&] { TryFetch("/api/v1/get-rows", QueryBody(SilentHost(silent), "select 1")); });
  }
  std::vector<std::unique_ptr<http::testing::TestClient>> stalled;
  for (int i = 0; i < 5; ++i) {
    stalled.push_back(std::make_unique<http::testing::TestClient>(service_->port()));
    stalled.back()->SendRequest("POST", "/api/v1/load-data",
                                QueryBody(StreamLogin(), kEndlessStream, R"(,"limit":1000)"));
  }
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!stopping) TryFetch("/api/v1/get-rows", QueryBody(Healthy(), "select 1 as one from dual"));
    });
  }
  {
    KeepDraining draining(*service_);
    EXPECT_TRUE(Eventually([&] { return silent.Accepted() >= 10 && StreamSessions() >= 5; }));
  }
  service_->process().Signal(SIGTERM);
  stopping = true;
  auto result = service_->process().Wait();
  for (auto& client : clients) client.join();
  EXPECT_EQ(result.status, 0) << result.err.substr(0, 8000);
  EXPECT_THAT(result.out, HasSubstr("for component: \\\"httpServer\\\" (order: 3)"));
  EXPECT_THAT(result.out, Not(HasSubstr("timed out")));
}

}  // namespace
}  // namespace testsupport
