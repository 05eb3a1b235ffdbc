// A broker restart in the middle of the test: the node is stopped and started
// again (scripts/test-services rabbitmq stop|start), keeping its data.

#include <gtest/gtest.h>

#include <thread>

#include "../logging/logging_fixtures.hpp"
#include "amqp/log_shipping.hpp"
#include "amqp/publisher.hpp"
#include "amqp/server.hpp"
#include "logging/system_logger.hpp"
#include "test_broker.hpp"

namespace amqp {
namespace {

using testing::Connect;
using testing::LogCapture;
using testing::TestServices;

// A server consuming jobs from a durable queue on a connection of its own:
// what is published while it has no consumer waits in the queue.
class JobConsumer {
 public:
  static constexpr const char* kQueue = "restart-jobs";

  explicit JobConsumer(const BrokerAddress& broker) : broker_(broker), connection_(Connect(broker)) {
    // Declared here too, so that it holds jobs before the server consumes, and emptied of earlier runs' jobs.
    auto channel = FreshChannel();
    EXPECT_FALSE(channel->ExchangeDeclare(kExchange));
    EXPECT_TRUE(channel->QueueDeclare(kQueueParams));
    EXPECT_FALSE(channel->QueueBind(kQueue, "jobs.#", kExchange.name, {}));
    EXPECT_TRUE(TestServices(std::string("rabbitmqctl -q purge_queue ") + kQueue));
    auto router = std::make_shared<Router>();
    router->Group(kExchange, kQueueParams, {}, {.consumer_name = "restart-test"})
        .Route("jobs.#", {[received = received_](DeliveryContext& c) {
          if (c.Ack()) received.Send(core::Context::Background(), c.delivery().body);
        }});
    server_ = NewServer(connection_, router, {ServerWithLogger(&remote::NopLogger())});
    serving_ = std::thread([this] { served_ = server_->ListenAndServe(core::Context::Background()); });
  }
  ~JobConsumer() {
    EXPECT_FALSE(server_->Shutdown(core::Context::Background()));
    serving_.join();
    EXPECT_FALSE(served_) << served_.Text();
  }

  // Publishes a job on a connection of its own and gives the body of the next job handled.
  std::optional<std::string> RoundTrip(const std::string& body) {
    EXPECT_FALSE(FreshChannel()->Publish(kExchange.name, "jobs.report", false, false, {.body = body}));
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
    auto handled = received_.Receive(ctx);
    cancel();
    return handled;
  }

 private:
  static inline const ExchangeParams kExchange{.name = "restart-jobs", .kind = "topic", .durable = true};
  static inline const QueueParams kQueueParams{.name = kQueue, .durable = true};

  std::shared_ptr<Channel> FreshChannel() {
    auto client = ClientConnection::Dial(broker_);
    EXPECT_TRUE(client) << client.error().Text();
    publishing_client_ = *client;
    auto channel = publishing_client_->Channel();
    EXPECT_TRUE(channel) << channel.error().Text();
    return *channel;
  }

  const BrokerAddress broker_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<ClientConnection> publishing_client_;
  core::Channel<std::string> received_{16};
  std::shared_ptr<Server> server_;
  std::thread serving_;
  core::Error served_;
};

TEST(BrokerRestartTest, ConnectionPublisherAndLogShippingCarryOn) {
  SKIP_WITHOUT_BROKER(broker);
  SKIP_WITHOUT_TEST_SERVICES();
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
  JobConsumer jobs(broker);
  ASSERT_EQ(jobs.RoundTrip("before the restart"), "before the restart");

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
  // Waits in the queue until the server consumes again on its own.
  EXPECT_EQ(jobs.RoundTrip("after the restart"), "after the restart");
  shipping->Drain(background);

  const std::vector<std::string> bodies = capture.Bodies(kRecords);
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_NE(bodies[i].find(fmt::format("message=\"during the outage #{}\"", i)), std::string::npos) << bodies[i];
    EXPECT_NE(bodies[i].find("instanceID=7"), std::string::npos) << bodies[i];
  }
}

}  // namespace
}  // namespace amqp
