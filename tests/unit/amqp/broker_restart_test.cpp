// A broker restart in the middle of the test: the node is stopped and started
// again (scripts/test-services rabbitmq stop|start), keeping its data.

#include <gtest/gtest.h>

#include "../logging/logging_fixtures.hpp"
#include "amqp/log_shipping.hpp"
#include "amqp/publisher.hpp"
#include "logging/system_logger.hpp"
#include "test_broker.hpp"

namespace amqp {
namespace {

using testing::Connect;
using testing::TestServices;

// Catches every record on "logstash" across the restart: a policy (kept by the
// node) makes a durable exchange the alternate of "logstash", so nothing the
// connector publishes before or after the restart goes unrouted.
class LogCapture {
 public:
  explicit LogCapture(const BrokerAddress& broker) {
    EXPECT_TRUE(TestServices(
        R"(rabbitmqctl -q set_policy --apply-to exchanges logs-capture '^logstash$' '{"alternate-exchange":"logs-capture"}')"));
    auto client = ClientConnection::Dial(broker);
    EXPECT_TRUE(client);
    auto channel = (*client)->Channel();
    EXPECT_TRUE(channel);
    EXPECT_FALSE((*channel)->ExchangeDeclare({.name = "logs-capture", .kind = "fanout", .durable = true}));
    EXPECT_TRUE((*channel)->QueueDeclare({.name = "logs-capture", .durable = true}));
    EXPECT_FALSE((*channel)->QueueBind("logs-capture", "", "logs-capture", {}));
    EXPECT_TRUE(TestServices("rabbitmqctl -q purge_queue logs-capture"));
  }

  // The bodies that arrived, in order, up to `count` of them.
  static std::vector<std::string> Bodies(const BrokerAddress& broker, std::size_t count) {
    auto client = ClientConnection::Dial(broker);
    EXPECT_TRUE(client);
    auto channel = (*client)->Channel();
    EXPECT_TRUE(channel);
    auto consumer = (*channel)->Consume("logs-capture", "", true, false, false, {});
    EXPECT_TRUE(consumer);
    std::vector<std::string> bodies;
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
    while (bodies.size() < count) {
      auto delivery = consumer->deliveries.Receive(ctx);
      if (!delivery) break;
      bodies.push_back(delivery->body);
    }
    cancel();
    return bodies;
  }
};

TEST(BrokerRestartTest, ConnectionPublisherAndLogShippingCarryOn) {
  SKIP_WITHOUT_BROKER(broker);
  if (!std::getenv("ORACLE_TEST_SERVICES")) GTEST_SKIP() << "ORACLE_TEST_SERVICES not set: run scripts/test-services";
  LogCapture capture(broker);
  logging_test::TempDir dir;
  auto connection = Connect(broker);
  Listener reconnected = connection->NotifyReconnect(NewListener());
  auto shipping = InitializeSystemLogger((dir.path() / "restart.log").string(), "database-oracle", "2.9.1", 4,
                                         connection, 7);
  auto publisher = NewPublisher(connection, {.name = "restart-test", .kind = "topic"},
                                {PublisherWithRetries(), PublisherWithLogger({&remote::NopLogger()})});
  ASSERT_TRUE(publisher) << publisher.error().Text();
  const core::Context background = core::Context::Background();

  ASSERT_TRUE(TestServices("rabbitmq stop"));
  constexpr int kRecords = 20;
  for (int i = 0; i < kRecords; ++i) logging::System().InfofWithCtx(background, "during the outage #{}", i);
  // Publications whose caller gives up: one failed attempt each.
  auto [given_up, give_up] = core::WithCancel(background);
  give_up();
  for (int i = 0; i < 11; ++i) {
    core::Error err = (*publisher)->Publish(given_up, "a", false, false, {.body = "lost"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("tools rabbitmq Publish BackoffRetry failed: ", 0), 0u) << err.Text();
  }
  EXPECT_TRUE((*publisher)->Broken());
  EXPECT_FALSE(connection->IsAlive());
  ASSERT_TRUE(TestServices("rabbitmq start"));

  std::optional<core::Error> notice = reconnected.Receive(background);
  ASSERT_TRUE(notice) << "no reconnection was broadcast";
  EXPECT_FALSE(*notice) << notice->Text();
  EXPECT_TRUE(connection->IsAlive());
  // Waits on the back-off until the publisher's new channel is there.
  EXPECT_FALSE((*publisher)->Publish(background, "a", false, false, {.body = "after the restart"}));
  EXPECT_FALSE((*publisher)->Broken());
  shipping->Drain(background);

  const std::vector<std::string> bodies = LogCapture::Bodies(broker, kRecords);
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_NE(bodies[i].find(fmt::format("message=\"during the outage #{}\"", i)), std::string::npos) << bodies[i];
    EXPECT_NE(bodies[i].find("instanceID=7"), std::string::npos) << bodies[i];
  }
}

}  // namespace
}  // namespace amqp
