#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "discovery_stand_in.hpp"
#include "recording_logger.hpp"
#include "test_discovery_client.hpp"
#include "remote/discovery_client.hpp"
#include "remote/discovery_wrapper.hpp"
#include "wire/service_error.hpp"

namespace remote::discovery {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LoggedLine;
using testing::RecordingLogger;
using ::testing::StartsWith;

constexpr std::string_view kHeartbeatPath = "/api/module/v1/discovery/database-oracle";
// Nothing listens there: connections are refused.
constexpr std::string_view kNobody = "http://127.0.0.1:1";

class DiscoveryClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Client> ClientOf(std::string_view discovery_address) const {
    return testing::TestDiscoveryClient(discovery_address, &logger_);
  }
  // The targets of the requests the stand-in received with this method.
  std::vector<std::string> Targets(std::string_view method) const {
    std::vector<std::string> targets;
    for (const http::Request& request : stand_in_.Seen()) {
      if (request.method == method) targets.push_back(request.target);
    }
    return targets;
  }

  http::testing::DiscoveryStandIn stand_in_;
  RecordingLogger logger_;
  std::shared_ptr<const Client> client_ = ClientOf(stand_in_.Address());
  const core::Context ctx_ = core::Context::Background();
};

TEST_F(DiscoveryClientTest, RegisterPostsTheServiceAndCountsOnlyA200) {
  auto [registered, id] = client_->Register(ctx_, stand_in_.Address(), std::nullopt);
  EXPECT_TRUE(registered);
  EXPECT_EQ(id, 1U);
  EXPECT_THAT(stand_in_.Registrations(),
              ElementsAre(R"({"front_url":"","back_url":"http://127.0.0.1:6054","version":"2.9.1",)"
                          R"("name":"database-oracle","display_name":"Database-oracle","type":"plugin_sql"})"));
  EXPECT_EQ(stand_in_.Seen().front().headers.Get("Content-Type"), "application/json");
  ASSERT_EQ(logger_.Lines().size(), 1U);
  EXPECT_EQ(logger_.Lines().front().level, logging::Level::kDebug);
  EXPECT_EQ(logger_.Lines().front().message, "tools: Trying to register in service discovery with url: " +
                                                 stand_in_.Address() + "/api/module/v1/discovery");

  RoleModel role_model{.name = {{"en", "Oracle"}}, .module_access = true};
  client_->Register(ctx_, stand_in_.Address(), role_model);
  EXPECT_THAT(stand_in_.Registrations().back(),
              ::testing::EndsWith(R"("type":"plugin_sql","role_model":{"name":[{"region":"en","value":"Oracle"}],)"
                                  R"("groups":[],"default_administrator_codes":[],"default_analytic_codes":[],)"
                                  R"("default_user_codes":[],"module_access":true}})"));

  stand_in_.Answer("POST", "/api/module/v1/discovery", 201, R"({"uuid":7})");
  EXPECT_FALSE(client_->Register(ctx_, stand_in_.Address(), std::nullopt).first);
}

TEST_F(DiscoveryClientTest, RegisterWithoutAnAnswerLogsTheFailure) {
  EXPECT_EQ(client_->Register(ctx_, kNobody, std::nullopt), std::make_pair(false, std::uint64_t{0}));
  ASSERT_EQ(logger_.Lines().size(), 2U);
  EXPECT_EQ(logger_.Lines().back().level, logging::Level::kError);
  EXPECT_THAT(logger_.Lines().back().message, StartsWith("tools discovery_client client Register Post failed: POST"));
}

TEST_F(DiscoveryClientTest, HeartbeatStatusDecidesTheError) {
  struct Case {
    int status;
    const core::Error* expected;  // none for no error
  };
  for (const Case& c : {Case{200, nullptr}, Case{400, &ErrServiceNotRegistered()},
                        Case{404, &ErrServiceNotRegistered()}, Case{500, &ErrHeartbeatFailed()}}) {
    stand_in_.Answer("PUT", std::string(kHeartbeatPath), c.status);
    core::Error err = client_->Heartbeat(ctx_);
    if (c.expected) {
      EXPECT_TRUE(core::Is(err, *c.expected)) << c.status << ": " << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
  const http::Request beat = stand_in_.Seen().back();
  EXPECT_EQ(beat.method, "PUT");
  EXPECT_EQ(beat.target, kHeartbeatPath);
  EXPECT_FALSE(beat.headers.Has("Content-Type"));
  EXPECT_EQ(beat.body, "");

  EXPECT_THAT(ClientOf(kNobody)->Heartbeat(ctx_).Text(),
              StartsWith("tools discovery_client client heartbeat Put failed: PUT"));
}

TEST_F(DiscoveryClientTest, DeregisterIsFalseOnlyWithoutAnAnswer) {
  auto [registered, id] = client_->Register(ctx_, stand_in_.Address(), std::nullopt);
  ASSERT_TRUE(registered);
  EXPECT_TRUE(client_->Deregister(ctx_, stand_in_.Address(), id));
  EXPECT_EQ(stand_in_.Seen().back().target, fmt::format("/api/module/v1/discovery/{}", id));
  EXPECT_EQ(stand_in_.Seen().back().headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(logger_.Lines().size(), 1U);  // the registration's debug line

  // Already gone: 404, a warning, still true.
  EXPECT_TRUE(client_->Deregister(ctx_, stand_in_.Address(), id));
  ASSERT_EQ(logger_.Lines().size(), 2U);
  EXPECT_EQ(logger_.Lines().back().level, logging::Level::kWarning);
  EXPECT_EQ(logger_.Lines().back().message,
            "tools discovery_client client Deregister failed: discovery-client Goodbye - unexpected response status: "
            "404 Not Found");

  EXPECT_FALSE(client_->Deregister(ctx_, kNobody, id));
  EXPECT_EQ(logger_.Lines().back().level, logging::Level::kError);
  EXPECT_THAT(logger_.Lines().back().message, StartsWith("tools discovery_client client Deregister Delete failed: "));
}

TEST_F(DiscoveryClientTest, DiscoveryFindsAServiceByItsCleanedName) {
  stand_in_.AddService("file-storage", "http://10.0.0.5:7000");
  core::Result<ResponseDiscovery> entry = client_->Discovery(ctx_, "file-storage");
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->back_url, "http://10.0.0.5:7000");
  EXPECT_EQ(entry->name, "file-storage");
  EXPECT_EQ(entry->create_date, "2026-01-02T03:04:05Z");

  ASSERT_TRUE(client_->Discovery(ctx_, "x/../file-storage"));
  EXPECT_EQ(Targets("GET").back(), "/api/v1/discovery/file-storage");

  EXPECT_EQ(client_->Discovery(ctx_, "nobody").error().Text(),
            "tools discovery_client Discovery failed: unexpected response status: 404 Not Found");
  stand_in_.Answer("GET", "/api/v1/discovery/garbled", 200, "not json");
  EXPECT_THAT(client_->Discovery(ctx_, "garbled").error().Text(),
              StartsWith("tools discovery_client Discovery Get failed: "));

  const std::size_t requests = stand_in_.Seen().size();
  EXPECT_TRUE(core::Is(client_->Discovery(ctx_, "").error(), ErrEmptyServiceName()));
  EXPECT_EQ(stand_in_.Seen().size(), requests);
}

TEST_F(DiscoveryClientTest, DiscoveryListSendsTheCriteriaAsASortedQuery) {
  stand_in_.AddService("a", "http://a");
  stand_in_.AddService("b", "http://b");
  core::Result<ResponseDiscoveryList> list = client_->DiscoveryList(ctx_, {});
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->total, 2);
  ASSERT_EQ(list->rows.size(), 2U);
  EXPECT_EQ(list->rows[1].back_url, "http://b");

  ASSERT_TRUE(
      client_->DiscoveryList(ctx_, {.limit = 10, .order_by = "name x", .type = {"a", "b"}, .has_front_url = false}));
  EXPECT_THAT(
      Targets("GET"),
      ElementsAre("/api/v1/discovery", "/api/v1/discovery?has_front_url=false&limit=10&order_by=name+x&type=a&type=b"));

  stand_in_.Answer("GET", "/api/v1/discovery", 503);
  EXPECT_EQ(client_->DiscoveryList(ctx_, {}).error().Text(),
            "tools discovery_client client DiscoveryList failed: unexpected response status: 503 Service Unavailable");
}

TEST_F(DiscoveryClientTest, HealthChecksAreTrueOnlyFor200) {
  stand_in_.AddService("database-oracle", "http://127.0.0.1:6054");
  EXPECT_TRUE(client_->HealthCheckMe(ctx_));
  EXPECT_FALSE(client_->HealthCheck(ctx_, "nobody"));
  EXPECT_THAT(logger_.Lines(), IsEmpty());

  EXPECT_FALSE(ClientOf(kNobody)->HealthCheck(ctx_, "file-storage"));
  ASSERT_EQ(logger_.Lines().size(), 1U);
  EXPECT_EQ(logger_.Lines().front().level, logging::Level::kWarning);
  EXPECT_THAT(
      logger_.Lines().front().message,
      StartsWith("tools discovery_client client HealthCheck(file-storage) failed during request discovery: GET"));
}

TEST_F(DiscoveryClientTest, GeneralMetricsAreTheWholeBody) {
  EXPECT_EQ(client_->GetGeneralMetrics(ctx_).value(), "discovery_up 1\n");
  stand_in_.Answer("GET", "/metrics", 500);
  EXPECT_EQ(client_->GetGeneralMetrics(ctx_).error().Text(),
            "tools discovery_client GetMetrics failed: unexpected response status: 500 Internal Server Error");
}

class DiscoveryWrapperTest : public DiscoveryClientTest {
 protected:
  DiscoveryWrapperTest() { stand_in_.AddService("file-storage", "http://10.0.0.5:7000"); }

  std::size_t Lookups() const { return Targets("GET").size(); }
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> lines;
    for (const LoggedLine& line : logger_.Lines()) {
      if (line.level == logging::Level::kError) lines.push_back(line.message);
    }
    return lines;
  }

  DiscoveryWrapper wrapper_{client_, "file-storage", {DiscoveryWithLogger(&logger_)}};
};

TEST_F(DiscoveryWrapperTest, FindsTheAddressOnceAndKeepsIt) {
  std::vector<std::string> seen;
  auto callback = [&](const core::Context&, const std::string& base_url) {
    seen.push_back(base_url);
    return std::pair<bool, core::Error>{false, {}};
  };
  EXPECT_FALSE(wrapper_.Do(ctx_, callback));
  EXPECT_FALSE(wrapper_.Do(ctx_, callback));
  EXPECT_THAT(seen, ElementsAre("http://10.0.0.5:7000", "http://10.0.0.5:7000"));
  EXPECT_EQ(Lookups(), 1U);
}

TEST_F(DiscoveryWrapperTest, ConcurrentCallersAllGetTheAddress) {
  constexpr int kCallers = 4;
  std::atomic<int> found{0};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        core::Error err = wrapper_.Do(ctx_, [&](const core::Context&, const std::string& base_url) {
          if (base_url == "http://10.0.0.5:7000") ++found;
          return std::pair<bool, core::Error>{false, {}};
        });
        EXPECT_FALSE(err) << err.Text();
      });
    }
  }
  EXPECT_EQ(found, kCallers);
  EXPECT_GE(Lookups(), 1U);
  EXPECT_LE(Lookups(), static_cast<std::size_t>(kCallers));
}

TEST_F(DiscoveryWrapperTest, AFailureAskingForRetryLooksTheAddressUpAgainThreeTimes) {
  int calls = 0;
  const core::Error failure = core::NewError("storage down");
  core::Error err = wrapper_.Do(ctx_, [&](const core::Context&, const std::string&) {
    ++calls;
    return std::pair{true, failure};
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(err.Text(), "tools discovery_client DiscoveryWrapper Do failed: attempts ended: storage down");
  EXPECT_THAT(ErrorLines(), ElementsAre("tools discovery_client DiscoveryWrapper Do failed [0/3]: storage down",
                                        "tools discovery_client DiscoveryWrapper Do failed [1/3]: storage down",
                                        "tools discovery_client DiscoveryWrapper Do failed [2/3]: storage down"));
  EXPECT_EQ(Lookups(), 4U);  // the first, then one after each failure
}

TEST_F(DiscoveryWrapperTest, RetryWithoutErrorCallsAgainWithoutALookup) {
  int calls = 0;
  EXPECT_FALSE(wrapper_.Do(ctx_, [&](const core::Context&, const std::string&) {
    ++calls;
    return std::pair<bool, core::Error>{true, {}};
  }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Lookups(), 1U);
  EXPECT_THAT(ErrorLines(), IsEmpty());
}

TEST_F(DiscoveryWrapperTest, AFailureWithoutRetryEndsAtOnce) {
  int calls = 0;
  core::Error err = wrapper_.Do(ctx_, [&](const core::Context&, const std::string&) {
    ++calls;
    return std::pair{false, core::NewError("status 409")};
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.Text(), "tools discovery_client DiscoveryWrapper Do failed: attempts ended: status 409");
  EXPECT_THAT(ErrorLines(), ElementsAre("tools discovery_client DiscoveryWrapper Do failed [0/3]: status 409"));
}

// With the service unknown the lookup retries until the caller's context ends,
// and the caller learns that the service cannot be reached.
TEST_F(DiscoveryWrapperTest, AServiceThatCannotBeFoundIsABadGateway) {
  DiscoveryWrapper wrapper(client_, "nowhere", {DiscoveryWithLogger(&logger_)});
  auto [ctx, cancel] = core::WithTimeout(ctx_, 300ms);
  bool called = false;
  core::Error err = wrapper.Do(ctx, [&](const core::Context&, const std::string&) {
    called = true;
    return std::pair<bool, core::Error>{false, {}};
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(err.Text(),
            "tools discovery_client DiscoveryWrapper Do getURL failed: tools discovery_client DiscoveryWrapper getURL "
            "restoreURL failed: tools discovery_client DiscoveryWrapper restoreURL BackoffRetry failed: "
            "[bad gateway] - Bad gateway: nowhere can't be reached");
  const auto* service_error = core::As<wire::ServiceError>(err);
  ASSERT_NE(service_error, nullptr);
  EXPECT_EQ(service_error->http_code, 502);
  const std::vector<LoggedLine> lines = logger_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().level, logging::Level::kWarning);
  EXPECT_EQ(lines.front().message,
            "tools discovery_client restoreURL Discovery failed: tools discovery_client Discovery failed: unexpected "
            "response status: 404 Not Found");
}

// A lookup limit of the wrapper's own ends the lookup even when the caller's
// context never ends.
TEST_F(DiscoveryWrapperTest, ALookupLimitEndsTheLookupOfACallerWithoutDeadline) {
  DiscoveryWrapper wrapper(client_, "nowhere", {DiscoveryWithLogger(&logger_), DiscoveryWithTimeout(300ms)});
  core::Error err = wrapper.Do(core::Context::Background(), [](const core::Context&, const std::string&) {
    return std::pair<bool, core::Error>{false, {}};
  });
  const auto* service_error = core::As<wire::ServiceError>(err);
  ASSERT_NE(service_error, nullptr) << err.Text();
  EXPECT_EQ(service_error->message, "nowhere can't be reached");
}

}  // namespace
}  // namespace remote::discovery
