#include "remote/registration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "discovery_stand_in.hpp"
#include "recording_logger.hpp"
#include "test_discovery_client.hpp"

namespace remote::discovery {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using testing::LoggedLine;
using testing::RecordingLogger;

constexpr std::string_view kHeartbeatPath = "/api/module/v1/discovery/database-oracle";
constexpr std::string_view kOwnEntryPath = "/api/v1/discovery/database-oracle";
constexpr auto kInterval = 50ms;

class RegistrationTest : public ::testing::Test {
 protected:
  std::size_t Count(std::string_view method, std::string_view path) const {
    const std::vector<http::Request> seen = stand_in_.Seen();
    return std::count_if(seen.begin(), seen.end(),
                         [&](const http::Request& r) { return r.method == method && r.path == path; });
  }
  // Waits until the stand-in has seen at least `count` such requests; false after the patience ran out.
  bool AwaitRequests(std::string_view method, std::string_view path, std::size_t count) const {
    const auto give_up = std::chrono::steady_clock::now() + http::testing::kPatience;
    while (Count(method, path) < count) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // The target of the last request with this method; empty when there was none.
  std::string LastTarget(std::string_view method) const {
    const std::vector<http::Request> seen = stand_in_.Seen();
    auto last = std::find_if(seen.rbegin(), seen.rend(), [&](const http::Request& r) { return r.method == method; });
    return last == seen.rend() ? std::string() : last->target;
  }
  bool Logged(logging::Level level, std::string_view text) const {
    const std::vector<LoggedLine> lines = logger_.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const LoggedLine& l) { return l.level == level && l.message.starts_with(text); });
  }
  std::shared_ptr<const Client> ClientOf(std::string_view discovery_address) const {
    return testing::TestDiscoveryClient(discovery_address, &logger_);
  }

  http::testing::DiscoveryStandIn stand_in_;
  RecordingLogger logger_;
  RegistrationService service_{ClientOf(stand_in_.Address()), kInterval, &logger_};
  const RegisterParams params_{.address = stand_in_.Address()};
  const core::Context ctx_ = core::Context::Background();
};

TEST_F(RegistrationTest, RegistersChecksItsOwnEntryThenBeatsUntilDeregistered) {
  core::Result<std::uint64_t> id = service_.Register(ctx_, params_);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 1U);
  EXPECT_EQ(Count("POST", "/api/module/v1/discovery"), 1U);
  EXPECT_EQ(Count("GET", kOwnEntryPath), 1U);
  ASSERT_TRUE(AwaitRequests("PUT", kHeartbeatPath, 2));

  EXPECT_TRUE(service_.Deregister(ctx_, stand_in_.Address(), *id));
  EXPECT_EQ(LastTarget("DELETE"), "/api/module/v1/discovery/1");
  const std::size_t beats = Count("PUT", kHeartbeatPath);
  std::this_thread::sleep_for(4 * kInterval);
  EXPECT_EQ(Count("PUT", kHeartbeatPath), beats) << "the heartbeat went on after the deregistration";
  EXPECT_FALSE(Logged(logging::Level::kError, ""));
}

// A registry that does not list the service after registering it is asked to
// register it again after a wait; a run that ends meanwhile fails the registration.
TEST_F(RegistrationTest, AnUnconfirmedRegistrationIsMadeAgain) {
  stand_in_.Answer("GET", std::string(kOwnEntryPath), 404);
  // Room for the second registration, one second after the first.
  auto [ctx, cancel] = core::WithTimeout(ctx_, 1800ms);
  core::Result<std::uint64_t> id = service_.Register(ctx, params_);
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().Text(),
              StartsWith("discovery_service service register HealthCheck failed: please, check back_url: "
                         "tools sigmoidBackoff BackoffRetry Done failed: "));
  EXPECT_GE(Count("POST", "/api/module/v1/discovery"), 2U);
  EXPECT_TRUE(Logged(logging::Level::kInfo, "Retrying in 1s"));
  EXPECT_TRUE(Logged(logging::Level::kError, "discovery_service service register HealthCheck failed"));
  EXPECT_EQ(Count("PUT", kHeartbeatPath), 0U);
  const RegistrationStats stats = service_.Stats();
  EXPECT_FALSE(stats.registered);
  EXPECT_GE(stats.health_check_failures, 2U);
}

TEST_F(RegistrationTest, WithTheDiscoveryServiceDownRegistrationRetriesUntilTheRunEnds) {
  RegistrationService service(ClientOf("http://127.0.0.1:1"), kInterval, &logger_);
  auto [ctx, cancel] = core::WithTimeout(ctx_, 1500ms);
  core::Result<std::uint64_t> id = service.Register(ctx, {.address = "http://127.0.0.1:1"});
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().Text(), StartsWith("discovery_service service register BackoffRetry failed: "));
  EXPECT_TRUE(Logged(logging::Level::kError, "tools discovery_client client Register Post failed: "));
  EXPECT_TRUE(Logged(logging::Level::kError, "discovery_service service register BackoffRetry failed"));
  const RegistrationStats stats = service.Stats();
  EXPECT_FALSE(stats.registered);
  EXPECT_GE(stats.register_failures, 1U);
  EXPECT_EQ(stats.health_check_failures, 0U);
}

TEST_F(RegistrationTest, AForgottenServiceRegistersAgainFromTheHeartbeat) {
  core::Result<std::uint64_t> id = service_.Register(ctx_, params_);
  ASSERT_TRUE(id);
  stand_in_.Answer("PUT", std::string(kHeartbeatPath), 404);
  ASSERT_TRUE(AwaitRequests("POST", "/api/module/v1/discovery", 2));
  EXPECT_GE(service_.Stats().heartbeat_failures, 1U);
  stand_in_.ClearAnswers();
  // The first registration's identifier is the one withdrawn.
  EXPECT_TRUE(service_.Deregister(ctx_, stand_in_.Address(), *id));
  EXPECT_EQ(LastTarget("DELETE"), "/api/module/v1/discovery/1");
}

TEST_F(RegistrationTest, AFailedHeartbeatIsAWarningAndTheNextComesOneIntervalLater) {
  ASSERT_TRUE(service_.Register(ctx_, params_));
  stand_in_.Answer("PUT", std::string(kHeartbeatPath), 500);
  ASSERT_TRUE(AwaitRequests("PUT", kHeartbeatPath, 2));
  EXPECT_TRUE(Logged(logging::Level::kWarning, "discovery_client client Register heartbeat failed: heartbeat failed"));
  EXPECT_EQ(Count("POST", "/api/module/v1/discovery"), 1U);
}

// What the metrics exposition shows: registered from the confirmation to the
// withdrawal, a failed heartbeat counted without changing that.
TEST_F(RegistrationTest, StatsFollowTheEntryAndCountFailedHeartbeats) {
  EXPECT_FALSE(service_.Stats().registered);
  core::Result<std::uint64_t> id = service_.Register(ctx_, params_);
  ASSERT_TRUE(id);
  EXPECT_TRUE(service_.Stats().registered);

  stand_in_.Answer("PUT", std::string(kHeartbeatPath), 500);
  // Beats follow one another: those before the last one seen have been answered.
  ASSERT_TRUE(AwaitRequests("PUT", kHeartbeatPath, 3));
  RegistrationStats stats = service_.Stats();
  EXPECT_GE(stats.heartbeat_failures, 1U);
  EXPECT_TRUE(stats.registered) << "a heartbeat that failed does not say the entry is gone";
  EXPECT_EQ(stats.register_failures + stats.health_check_failures, 0U);

  EXPECT_TRUE(service_.Deregister(ctx_, stand_in_.Address(), *id));
  EXPECT_FALSE(service_.Stats().registered);
}

TEST_F(RegistrationTest, DeregisteringReportsWhetherTheRequestArrived) {
  // Never registered: the registry answers 404, which the client writes as a warning.
  EXPECT_TRUE(service_.Deregister(ctx_, stand_in_.Address(), 0));
  EXPECT_FALSE(Logged(logging::Level::kError, ""));
  EXPECT_FALSE(service_.Deregister(ctx_, "http://127.0.0.1:1", 0));
  EXPECT_TRUE(Logged(logging::Level::kError, "discovery_service service Deregister Deregister failed"));
}

}  // namespace
}  // namespace remote::discovery
