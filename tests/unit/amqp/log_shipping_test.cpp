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

TEST(LogShippingTest, AFullSpoolDropsTheOldestWithoutWaitingAndSaysHowMany) {
  SKIP_WITHOUT_BROKER(broker);
  auto connection = Connect(broker);
  logging_test::TempDir dir;
  auto counts = std::make_shared<ShippingCounts>();
  constexpr int kRecords = 2000;
  logging_test::CapturedFd captured(STDERR_FILENO);
  {
    auto started = RabbitmqHook::Start(connection, kKey, {.spool_folder = dir.path(), .spool_max_bytes = 128 << 10},
                                       counts);
    ASSERT_TRUE(started) << started.error().Text();
    RabbitmqHook& hook = **started;
    // The connection is gone before anything is shipped: every line stays
    // in the spool, whose bound of 128 KiB holds about a quarter of them.
    connection->Close(core::Context::Background());
    const auto formatter = logging::NewTextFormatter();
    logging::Record record;
    record.message = std::string(200, 'r');
    record.formatter = formatter.get();
    for (int i = 0; i < kRecords; ++i) EXPECT_FALSE(hook.Fire(record));
    hook.Flush();
    EXPECT_LE(counts->spool_bytes.load(), 128 << 10);
    EXPECT_GT(counts->dropped_spool_full.load(), 0u);
    EXPECT_EQ(counts->dropped_spool_full.load() + static_cast<std::uint64_t>(counts->queued.load()),
              static_cast<std::uint64_t>(kRecords));
    EXPECT_EQ(counts->delivered.load(), 0u);
  }
  // Every record is accounted for: dropped, or kept for the next start.
  const std::string err = captured.Text();
  const std::regex dropped("Failed to fire hook: log shipping dropped (\\d+) records?: spool full, the oldest go\n");
  const std::regex kept("log shipping: (\\d+) records? not yet confirmed by the broker stay in the spool ");
  std::uint64_t reported = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), dropped); it != std::sregex_iterator(); ++it) {
    reported += std::stoull((*it)[1]);
  }
  EXPECT_EQ(reported, counts->dropped_spool_full.load()) << err;
  std::smatch held;
  ASSERT_TRUE(std::regex_search(err, held, kept)) << err;
  EXPECT_EQ(std::stoll(held[1]), counts->queued.load());
}

}  // namespace
}  // namespace amqp
