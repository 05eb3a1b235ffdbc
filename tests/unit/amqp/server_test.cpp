#include "amqp/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

#include "../remote/recording_logger.hpp"
#include "test_broker.hpp"

namespace amqp {
namespace {

using testing::Connect;
using testing::TestServices;

const ExchangeParams kExchange{.name = "server-test", .kind = "topic"};
constexpr std::chrono::seconds kPatience{30};

// Waits until a line of the broker's listing (rabbitmqctl list_...) matches
// the extended regular expression, or, with `listed` false, until none does.
// False when the broker does not get there within the patience.
bool WaitForListing(const std::string& listing, const std::string& line, bool listed) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  const std::string command = "rabbitmqctl -q " + listing + " | grep -qxE '" + line + "'";
  while (TestServices(command) != listed) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A queue of the test's own, gone a minute after its last use.
QueueParams TestQueueParams(const std::string& name) {
  return {.name = fmt::format("server-test-{}-{}", name, ::getpid()), .args = {{"x-expires", std::int64_t{60000}}}};
}

// The test's side of the broker: declares the exchange and the queue as the
// server will (so nothing published before the server binds is lost),
// publishes, and reads what the queue holds.
class BrokerSide {
 public:
  BrokerSide(const BrokerAddress& broker, QueueParams queue, const std::vector<std::string>& bindings)
      : queue_(std::move(queue)) {
    auto client = ClientConnection::Dial(broker);
    EXPECT_TRUE(client) << client.error().Text();
    client_ = *client;
    auto channel = client_->Channel();
    EXPECT_TRUE(channel) << channel.error().Text();
    channel_ = *channel;
    EXPECT_FALSE(channel_->ExchangeDeclare(kExchange));
    EXPECT_TRUE(channel_->QueueDeclare(queue_));
    for (const std::string& key : bindings) EXPECT_FALSE(channel_->QueueBind(queue_.name, key, kExchange.name, {}));
  }

  void Publish(const std::string& key, const std::string& body) {
    EXPECT_FALSE(channel_->Publish(kExchange.name, key, false, false, {.body = body}));
  }

  // The first message the queue holds: publishes `last` straight to the
  // queue behind whatever is left there, and reads the first one.
  std::optional<Delivery> FirstLeftBefore(const std::string& last) {
    EXPECT_FALSE(channel_->Publish("", queue_.name, false, false, {.body = last}));
    auto consumer = channel_->Consume(queue_.name, "", true, false, false, {});
    EXPECT_TRUE(consumer) << consumer.error().Text();
    if (!consumer) return std::nullopt;
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kPatience);
    auto delivery = consumer->deliveries.Receive(ctx);
    cancel();
    return delivery;
  }

 private:
  const QueueParams queue_;
  std::shared_ptr<ClientConnection> client_;
  std::shared_ptr<Channel> channel_;
};

// A server that serves on a thread of its own until Shutdown.
class RunningServer {
 public:
  RunningServer(const BrokerAddress& broker, std::shared_ptr<Router> router, const remote::Logger& logger)
      : connection_(Connect(broker)), server_(NewServer(connection_, std::move(router), {ServerWithLogger(&logger)})) {
    serving_ = std::thread([this] { served_ = server_->ListenAndServe(core::Context::Background()); });
  }
  ~RunningServer() { Shutdown(core::Context::Background()); }

  // The error of Shutdown; ListenAndServe has returned when it returns.
  core::Error Shutdown(const core::Context& ctx) {
    if (!serving_.joinable()) return {};
    core::Error err = server_->Shutdown(ctx);
    serving_.join();
    EXPECT_FALSE(served_) << served_.Text();
    return err;
  }

  Connection& connection() { return *connection_; }

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Server> server_;
  std::thread serving_;
  core::Error served_;
};

// Handlers that hold their delivery until released.
class Holder {
 public:
  explicit Holder(std::size_t handlers = 1) : held_(handlers) {}

  // Holds each delivery until Release, then runs `then` on it.
  ControllerFunc Handler(std::function<void(DeliveryContext&)> then = [](DeliveryContext&) {}) {
    return [this, then = std::move(then)](DeliveryContext& d) {
      held_.Send(core::Context::Background(), d.delivery().body);
      release_.Receive(core::Context::Background());
      then(d);
    };
  }
  // The body of the next delivery held; empty when none comes within the patience.
  std::optional<std::string> NextHeld() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kPatience);
    auto body = held_.Receive(ctx);
    cancel();
    return body;
  }
  void Release() { release_.Close(); }

 private:
  core::Channel<std::string> held_;
  core::Channel<bool> release_;
};

// Shuts the server down while the holder holds a delivery, and releases it
// once Shutdown has begun (the broker no longer lists the consumer `tag`);
// the error of Shutdown.
core::Error ShutdownWhileHeld(RunningServer& server, Holder& holder, const std::string& tag) {
  core::Error shutdown;
  std::thread stopping([&] { shutdown = server.Shutdown(core::Context::Background()); });
  const bool cancelled = WaitForListing("list_consumers consumer_tag", tag, false);
  holder.Release();
  stopping.join();
  EXPECT_TRUE(cancelled) << "the broker still lists the consumer " << tag;
  return shutdown;
}

// What a handler did with a delivery, in the words of its trail.
using Step = std::function<std::string(DeliveryContext&)>;
const Step kAck = [](DeliveryContext& c) { return c.Ack() ? "ack" : "ack refused"; };
const Step kNackRequeue = [](DeliveryContext& c) {
  return c.Nack(true, core::NewError("test requeues")) ? "nack" : "nack refused";
};
const Step kNackDrop = [](DeliveryContext& c) {
  return c.Nack(false, core::NewError("test drops")) ? "nack" : "nack refused";
};
const Step kRun = [](DeliveryContext&) { return "ran"; };
const Step kThrow = [](DeliveryContext&) -> std::string { throw std::runtime_error("handler failed"); };
// A call the broker answers on the delivery's channel, after whatever was sent
// before it: an acknowledgement it refused has closed the channel by then.
const Step kChannelCheck = [](DeliveryContext& c) {
  return c.delivery().acknowledger->Qos(0, 0, false) ? "channel closed" : "channel open";
};

TEST(ServerTest, AcknowledgesAndRejectsOnTheBroker) {
  SKIP_WITHOUT_BROKER(broker);
  struct Case {
    std::string name;
    std::string key;
    std::vector<std::vector<Step>> handlers;  // each handler's steps, in chain order
    std::vector<std::string> trail;
    bool left_in_queue;
    std::string logged = {};  // a line the server writes
    bool auto_ack = false;
  };
  const Case cases[] = {
      {"ack", "orders.created", {{kAck}}, {"ack"}, false},
      {"ack twice acknowledges once", "orders.created", {{kAck, kAck}, {kAck, kChannelCheck}},
       {"ack", "ack", "ack", "channel open"}, false},
      {"nack with requeue stops the chain", "orders.created", {{kNackRequeue}, {kRun}}, {"nack"}, true},
      {"nack without requeue drops", "orders.created", {{kNackDrop}}, {"nack"}, false},
      {"ack after nack is refused", "orders.created", {{kNackRequeue, kAck}}, {"nack", "ack refused"}, true},
      {"nack after ack is refused", "orders.created", {{kAck, kNackRequeue}}, {"ack", "nack refused"}, false},
      {"neither ack nor nack", "orders.created", {{kRun}}, {"ran"}, true},
      // The worker lives on: it handles the probe after.
      {"a handler that throws", "orders.created", {{kThrow}, {kRun}}, {}, true,
       "tools rabbitmq Server worker: a handler of routingKey orders.created threw: handler failed, message left "
       "unacknowledged"},
      {"a key no pattern matches", "invoices.created", {{kAck}}, {}, true,
       "tools rabbitmq Server worker: no binding matches routingKey invoices.created, message left unacknowledged"},
      {"ack of an automatically acknowledged delivery", "orders.created", {{kAck, kAck, kChannelCheck}},
       {"ack", "ack", "channel open"}, false, "", true},
      {"nack of an automatically acknowledged delivery", "orders.created", {{kNackRequeue, kChannelCheck}, {kRun}},
       {"nack refused", "channel open", "ran"}, false,
       "tools rabbitmq DeliveryContext Nack: message with key orders.created acknowledged automatically", true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QueueParams queue = TestQueueParams(std::to_string(index++));
    BrokerSide side(broker, queue, {"orders.*", "probe", "invoices.created"});

    std::vector<std::string> trail;  // written by the worker before the probe, read after it
    core::Channel<std::string> probed(1);
    HandlerChain chain;
    for (const std::vector<Step>& steps : c.handlers) {
      chain.push_back([&trail, steps](DeliveryContext& d) {
        // A requeued message may come back before the probe does: only its
        // first delivery belongs to the case, and a later one stays unsettled.
        if (d.delivery().redelivered) return;
        for (const Step& step : steps) trail.push_back(step(d));
      });
    }
    auto router = std::make_shared<Router>();
    router->Group(kExchange, queue, {}, {.consumer_name = "server-test", .auto_ack = c.auto_ack})
        .Route("orders.*", chain)
        .Route("probe", {[&probed](DeliveryContext& d) {
                 EXPECT_TRUE(d.Ack());
                 probed.Send(core::Context::Background(), d.delivery().body);
               }});
    remote::testing::RecordingLogger logger;
    RunningServer server(broker, router, logger);
    side.Publish(c.key, "the message");
    // One worker handles its deliveries in order: once the probe is
    // handled, so is the message.
    side.Publish("probe", "probe");
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kPatience);
    ASSERT_EQ(probed.Receive(ctx), "probe");
    cancel();
    EXPECT_EQ(trail, c.trail);
    ASSERT_FALSE(server.Shutdown(core::Context::Background()));

    auto first = side.FirstLeftBefore("nothing left");
    ASSERT_TRUE(first);
    if (c.left_in_queue) {
      EXPECT_EQ(first->body, "the message");
      EXPECT_TRUE(first->redelivered) << "the server never received it";
    } else {
      EXPECT_EQ(first->body, "nothing left");
    }
    if (!c.logged.empty()) { EXPECT_THAT(logger.Messages(), ::testing::Contains(c.logged)); }
  }
}

TEST(ServerTest, BindsTheQueueWithTheGroupsPatternsAndSpreadsOverItsWorkers) {
  SKIP_WITHOUT_BROKER(broker);
  const QueueParams queue = TestQueueParams("workers");
  constexpr int kWorkers = 3;
  // Each worker holds its delivery until every worker holds one.
  Holder holder(kWorkers);
  auto router = std::make_shared<Router>();
  router->Group(kExchange, queue, {.prefetch_count = 1}, {.consumer_name = ""}, {GroupWithWorkers(kWorkers)})
      .Route("spread.#", {holder.Handler([](DeliveryContext& d) { d.Ack(); })});
  remote::testing::RecordingLogger logger;
  RunningServer server(broker, router, logger);
  // The server binds the queue before it consumes, and the test binds nothing.
  ASSERT_TRUE(WaitForListing("list_queues name consumers", queue.name + "[[:space:]]" + std::to_string(kWorkers), true));
  BrokerSide side(broker, queue, {});
  for (int i = 0; i < kWorkers; ++i) side.Publish("spread.x", std::to_string(i));
  std::vector<std::string> held;
  for (int i = 0; i < kWorkers; ++i) {
    auto body = holder.NextHeld();
    ASSERT_TRUE(body) << "only " << i << " workers took a delivery";
    held.push_back(*body);
  }
  holder.Release();
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(ServerTest, ShutdownWaitsForTheHandlerInProgress) {
  SKIP_WITHOUT_BROKER(broker);
  SKIP_WITHOUT_TEST_SERVICES();
  const QueueParams queue = TestQueueParams("shutdown");
  const std::string tag = fmt::format("server-test-shutdown-{}", ::getpid());
  BrokerSide side(broker, queue, {"slow"});
  Holder holder;
  bool acked = false;  // written by the handler, read after Shutdown
  auto router = std::make_shared<Router>();
  router->Group(kExchange, queue, {}, {.consumer_name = tag})
      .Route("slow", {holder.Handler([&acked](DeliveryContext& d) { acked = d.Ack(); })});
  remote::testing::RecordingLogger logger;
  RunningServer server(broker, router, logger);
  side.Publish("slow", "slow");
  ASSERT_EQ(holder.NextHeld(), "slow");

  const core::Error shutdown = ShutdownWhileHeld(server, holder, tag);
  EXPECT_FALSE(shutdown) << shutdown.Text();
  EXPECT_TRUE(acked) << "the connection closed under the handler";
  EXPECT_EQ(side.FirstLeftBefore("nothing left")->body, "nothing left");
}

TEST(ServerTest, ShutdownLosesNoDeliveryReceived) {
  SKIP_WITHOUT_BROKER(broker);
  SKIP_WITHOUT_TEST_SERVICES();
  struct Case {
    std::string name;
    bool auto_ack;
    std::vector<std::string> handled;  // before Shutdown returned
    std::string first_left;            // in the queue after it
  };
  const Case cases[] = {
      // The others were received unacknowledged: the broker has them back.
      {"manual acknowledgement", false, {"0"}, "1"},
      // The others were acknowledged as the broker sent them: only the server has them.
      {"automatic acknowledgement", true, {"0", "1", "2", "3"}, "nothing left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QueueParams queue = TestQueueParams(c.auto_ack ? "shutdown-auto" : "shutdown-manual");
    const std::string tag = fmt::format("{}-{}", queue.name, "consumer");
    BrokerSide side(broker, queue, {"job"});
    Holder holder;
    std::mutex mu;
    std::vector<std::string> handled;
    auto router = std::make_shared<Router>();
    router->Group(kExchange, queue, {}, {.consumer_name = tag, .auto_ack = c.auto_ack})
        .Route("job", {[&](DeliveryContext& d) {
          // The first holds the worker while the others arrive behind it.
          if (d.delivery().body == "0") holder.Handler()(d);
          d.Ack();
          std::lock_guard lock(mu);
          handled.push_back(d.delivery().body);
        }});
    remote::testing::RecordingLogger logger;
    RunningServer server(broker, router, logger);
    for (int i = 0; i < 4; ++i) side.Publish("job", std::to_string(i));
    ASSERT_EQ(holder.NextHeld(), "0");
    // Every job has left the queue for the server.
    ASSERT_TRUE(WaitForListing("list_queues name messages_ready", queue.name + "[[:space:]]0", true));

    const core::Error shutdown = ShutdownWhileHeld(server, holder, tag);
    EXPECT_FALSE(shutdown) << shutdown.Text();
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(handled, c.handled);
    }
    auto first = side.FirstLeftBefore("nothing left");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, c.first_left);
  }
}

TEST(ServerTest, AnAutomaticallyAcknowledgingConsumerStopsReadingWhenItsBufferIsFull) {
  SKIP_WITHOUT_BROKER(broker);
  SKIP_WITHOUT_TEST_SERVICES();
  const QueueParams queue = TestQueueParams("bounded");
  BrokerSide side(broker, queue, {"bulk"});
  // Large enough that the socket's buffers cannot take what the consumer leaves.
  constexpr int kMessages = 3 * Consumer::kAutoAckBuffer;
  const std::string body(256 * 1024, 'x');
  for (int i = 0; i < kMessages; ++i) side.Publish("bulk", body);
  auto client = ClientConnection::Dial(broker);
  ASSERT_TRUE(client) << client.error().Text();
  auto channel = (*client)->Channel();
  ASSERT_TRUE(channel) << channel.error().Text();
  auto consumer = (*channel)->Consume(queue.name, "", true, false, false, {});
  ASSERT_TRUE(consumer) << consumer.error().Text();

  // Nothing is taken: the buffer fills, and the broker's writes wait, as
  // the connection no longer reads.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (consumer->deliveries.Size() < Consumer::kAutoAckBuffer && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WaitForListing("list_connections send_pend", "[1-9][0-9]*", true));
  EXPECT_EQ(consumer->deliveries.Size(), Consumer::kAutoAckBuffer);
  int received = 0;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kPatience);
  while (received < kMessages && consumer->deliveries.Receive(ctx)) ++received;
  cancel();
  EXPECT_EQ(received, kMessages);
}

TEST(ServerTest, ShutdownThatRunsOutOfTimeStillClosesTheConnection) {
  SKIP_WITHOUT_BROKER(broker);
  const QueueParams queue = TestQueueParams("interrupted");
  BrokerSide side(broker, queue, {"stuck"});
  Holder holder;
  auto router = std::make_shared<Router>();
  router->Group(kExchange, queue, {}, {}).Route("stuck", {holder.Handler()});
  remote::testing::RecordingLogger logger;
  RunningServer server(broker, router, logger);
  side.Publish("stuck", "stuck");
  ASSERT_EQ(holder.NextHeld(), "stuck");

  auto [ended, end] = core::WithCancel(core::Context::Background());
  end();
  const core::Error err = server.Shutdown(ended);
  holder.Release();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "tools rabbitmq Server Shutdown interrupted");
  EXPECT_FALSE(server.connection().IsAlive());
  // Closed before the handler acknowledged: the broker hands the message back.
  auto first = side.FirstLeftBefore("nothing left");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "stuck");
}

}  // namespace
}  // namespace amqp
