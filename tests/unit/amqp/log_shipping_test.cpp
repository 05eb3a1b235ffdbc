#include "amqp/log_shipping.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "../logging/logging_fixtures.hpp"
#include "logging/formatter.hpp"
#include "logging/system_logger.hpp"
#include "test_broker.hpp"

namespace amqp {
namespace {

using testing::Connect;
using testing::TestQueue;

constexpr const char* kKey = "logstash.database-oracle.system";

TEST(LogShippingTest, ShipsTheRecordsTheLevelLetsThroughUnderTheServicesKey) {
  SKIP_WITHOUT_BROKER(broker);
  logging_test::TempDir dir;
  TestQueue queue(broker, LogsExchange(), "logstash.#");
  auto shipping = InitializeSystemLogger((dir.path() / "shipped.log").string(), "database-oracle", "2.9.1", 4,
                                         Connect(broker), 42);
  const logging::SystemLogger& log = logging::System();
  const core::Context background = core::Context::Background();

  log.DebugfWithCtx(background, "debug is below the level");
  log.InfofWithCtx(background, "shipped at info");
  log.InfofWithCtx(WithoutShipping(background), "kept from the broker");
  log.ErrorfWithCtx(background, "shipped at error");
  shipping->Drain(background);

  struct Expected {
    std::string level, message;
  };
  for (const Expected& want : {Expected{"info", "\"shipped at info\""}, Expected{"error", "\"shipped at error\""}}) {
    auto delivery = queue.Next();
    ASSERT_TRUE(delivery) << want.message;
    EXPECT_EQ(delivery->routing_key, kKey);
    EXPECT_EQ(delivery->exchange, "logstash");
    EXPECT_NE(delivery->body.find("logLevel=" + want.level + " message=" + want.message), std::string::npos)
        << delivery->body;
    for (const char* field : {"instanceID=42", "serviceName=database-oracle", "serviceVersion=2.9.1"}) {
      EXPECT_NE(delivery->body.find(field), std::string::npos) << delivery->body;
    }
    EXPECT_TRUE(delivery->headers.empty());
    EXPECT_EQ(delivery->delivery_mode, 0);
  }
  log.InfofWithCtx(background, "last");
  auto last = queue.Next();
  ASSERT_TRUE(last);
  EXPECT_NE(last->body.find("message=last"), std::string::npos) << "something else was shipped: " << last->body;

  const std::string file = logging_test::ReadFile(dir.path() / "shipped.log");
  EXPECT_NE(file.find("kept from the broker"), std::string::npos);
  EXPECT_EQ(file.find("debug is below the level"), std::string::npos);
}

TEST(LogShippingTest, AFullQueueDropsRecordsWithoutWaitingAndSaysHowMany) {
  SKIP_WITHOUT_BROKER(broker);
  auto connection = Connect(broker);
  logging_test::CapturedFd captured(STDERR_FILENO);
  {
    auto started = RabbitmqHook::Start(connection, kKey, 1);
    ASSERT_TRUE(started) << started.error().Text();
    RabbitmqHook& hook = **started;
    // The connection is gone before anything is shipped: one record waits in
    // the queue of one, the others are dropped at once.
    connection->Close(core::Context::Background());
    const auto formatter = logging::NewTextFormatter();
    logging::Record record;
    record.message = "record";
    record.formatter = formatter.get();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(hook.Fire(record));
  }
  // Every record is accounted for: shipped (impossible here) or reported as dropped.
  const std::string err = captured.Text();
  EXPECT_NE(err.find("Failed to fire hook: log shipping queue full: dropping records until the broker catches up\n"),
            std::string::npos)
      << err;
  const std::regex dropped("Failed to fire hook: log shipping dropped (\\d+) records?: ");
  int reported = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), dropped); it != std::sregex_iterator(); ++it) {
    reported += std::stoi((*it)[1]);
  }
  EXPECT_EQ(reported, 5) << err;
}

}  // namespace
}  // namespace amqp
