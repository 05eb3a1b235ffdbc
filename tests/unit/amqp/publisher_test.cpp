#include "amqp/publisher.hpp"

#include <gtest/gtest.h>

#include "test_broker.hpp"
#include "tracing/span_context.hpp"
#include "tracing/tracer.hpp"

namespace amqp {
namespace {

using testing::Connect;
using testing::TestQueue;

const ExchangeParams kExchange{.name = "publisher-test", .kind = "topic"};

TEST(PublisherTest, InjectsTheCallersTraceContextIntoTheHeaders) {
  SKIP_WITHOUT_BROKER(broker);
  auto connection = Connect(broker);
  TestQueue queue(broker, kExchange, "traced");
  auto publisher = NewPublisher(connection, kExchange,
                                {PublisherWithTraceInjection(), PublisherWithLogger({&remote::NopLogger()})});
  ASSERT_TRUE(publisher) << publisher.error().Text();
  auto [ctx, span] = tracing::GetTracer("test").Start(core::Context::Background(), "publish");

  ASSERT_FALSE((*publisher)->Publish(ctx, "traced", false, false, {.body = "without headers"}));
  Publishing with_headers{.body = "with headers"};
  with_headers.headers = {{"origin", std::string("test")}};
  ASSERT_FALSE((*publisher)->Publish(ctx, "traced", false, false, with_headers));
  span->End();

  const std::string trace_id = tracing::TraceIdText(ctx);
  for (const char* body : {"without headers", "with headers"}) {
    auto delivery = queue.Next();
    ASSERT_TRUE(delivery);
    EXPECT_EQ(delivery->body, body);
    auto traceparent = delivery->headers.find("traceparent");
    ASSERT_NE(traceparent, delivery->headers.end()) << body;
    EXPECT_NE(std::get<std::string>(traceparent->second).find(trace_id), std::string::npos) << body;
  }
}

TEST(PublisherTest, LogsEachPublicationThroughItsFormatter) {
  SKIP_WITHOUT_BROKER(broker);
  struct Line : remote::Logger {
    mutable std::mutex mu;
    mutable std::vector<std::string> lines;
    void Write(const core::Context&, logging::Level, std::string message) const override {
      std::lock_guard lock(mu);
      lines.push_back(std::move(message));
    }
  };
  struct Case {
    std::string name;
    std::function<std::string(const LogParams&)> formatter;
    std::string line;
  };
  const Case cases[] = {
      {"no formatter", nullptr, "{publisher-test a.b}"},
      {"formatter", [](const LogParams& p) { return "sent " + p.key + " to " + p.exchange_name; },
       "sent a.b to publisher-test"},
  };
  auto connection = Connect(broker);
  for (const Case& c : cases) {
    Line logger;
    auto publisher = NewPublisher(connection, kExchange, {PublisherWithLogger({&logger, c.formatter})});
    ASSERT_TRUE(publisher) << publisher.error().Text();
    ASSERT_FALSE((*publisher)->Publish(core::Context::Background(), "a.b", false, false, {.body = "x"}));
    std::lock_guard lock(logger.mu);
    EXPECT_EQ(logger.lines, std::vector<std::string>{c.line}) << c.name;
  }
}

TEST(PublisherTest, TriesOnceAndFailsWhenTheConnectionIsClosed) {
  SKIP_WITHOUT_BROKER(broker);
  auto connection = Connect(broker);
  auto publisher = NewPublisher(connection, kExchange, {PublisherWithLogger({&remote::NopLogger()})});
  ASSERT_TRUE(publisher) << publisher.error().Text();
  connection->Close(core::Context::Background());

  core::Error err = (*publisher)->Publish(core::Context::Background(), "a", false, false, {.body = "late"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("tools rabbitmq Publisher Publish retryPublish failed: ", 0), 0u) << err.Text();
  EXPECT_FALSE((*publisher)->Broken());
}

TEST(PublisherTest, FailsToStartWhenTheExchangeCannotBeDeclared) {
  SKIP_WITHOUT_BROKER(broker);
  auto connection = Connect(broker);
  auto publisher = NewPublisher(connection, {.name = "amq.reserved-name", .kind = "topic"});
  ASSERT_FALSE(publisher);
  EXPECT_EQ(publisher.error().Text().rfind("tools rabbitmq NewPublisher prepareChannelAndTransport failed: tools "
                                           "rabbitmq Publisher prepareChannelAndTransport declareAndBind failed: "
                                           "tools rabbitmq Publisher declareAndBind ExchangeDeclare failed: ",
                                           0),
            0u)
      << publisher.error().Text();
}

}  // namespace
}  // namespace amqp
