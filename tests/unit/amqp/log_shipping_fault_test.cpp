// Log shipping while the broker misbehaves (scripts/test-services rabbitmq
// stop|start, rabbitmqctl): these tests change the node every other test
// uses, so they run alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <thread>

#include "../logging/logging_fixtures.hpp"
#include "amqp/log_shipping.hpp"
#include "logging/system_logger.hpp"
#include "test_broker.hpp"

namespace amqp {
namespace {

using testing::Connect;
using testing::LogCapture;
using testing::TestServices;

constexpr auto kPatience = std::chrono::seconds(60);

// The number of a line "<prefix> #<n>" in a shipped body; none for other bodies.
std::optional<int> LineNumber(const std::string& body, const std::string& prefix) {
  const std::string start = "message=\"" + prefix + " #";
  const std::size_t at = body.find(start);
  if (at == std::string::npos) return std::nullopt;
  int number = 0;
  const char* digits = body.data() + at + start.size();
  if (std::from_chars(digits, body.data() + body.size(), number).ec != std::errc()) return std::nullopt;
  return number;
}

// Logs "<prefix> #0" to "<prefix> #<count - 1>" at a steady pace, on a
// thread of its own, with the context of a request that has ended: a line's
// delivery does not depend on its request.
class SteadyLogging {
 public:
  SteadyLogging(const std::string& prefix, int count)
      : thread_([prefix, count] {
          auto [ended, end] = core::WithCancel(core::Context::Background());
          end();
          for (int i = 0; i < count; ++i) {
            logging::System().InfofWithCtx(ended, "{} #{}", prefix, i);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~SteadyLogging() { Wait(); }
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Every line arrived, at least once, and, repeats left out, in the order logged.
void ExpectEveryLineInOrder(const LogCapture& capture, const std::string& prefix, int count) {
  std::set<int> seen;
  std::vector<int> first_arrivals;
  capture.Bodies([&](const std::vector<std::string>& bodies) {
    if (!bodies.empty()) {
      if (auto number = LineNumber(bodies.back(), prefix); number && seen.insert(*number).second) {
        first_arrivals.push_back(*number);
      }
    }
    return seen.size() == static_cast<std::size_t>(count);
  });
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count)) << prefix << ": lines missing";
  EXPECT_TRUE(std::is_sorted(first_arrivals.begin(), first_arrivals.end())) << prefix << ": out of order";
}

void Drain(RabbitmqHook& shipping) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kPatience);
  shipping.Drain(ctx);
  EXPECT_FALSE(ctx.Done()) << "the broker never confirmed every line";
  cancel();
}

// Waits until the text shows in what `captured` caught; false after the patience.
bool WaitForText(const logging_test::CapturedFd& captured, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (captured.Text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

TEST(LogShippingFaultTest, EveryLineArrivesWhateverTheBrokerDoesMeanwhile) {
  SKIP_WITHOUT_BROKER(broker);
  SKIP_WITHOUT_TEST_SERVICES();
  struct Fault {
    std::string name;
    std::vector<std::string> commands;  // of scripts/test-services, in order
  };
  const Fault faults[] = {
      {"restart", {"rabbitmq stop", "rabbitmq start"}},
      {"connections closed ten times a second",
       {R"(rabbitmqctl -q eval '[begin rabbit_networking:close_all_connections("test"), timer:sleep(100) end || _ <- lists:seq(1, 40)], ok.')"}},
      {"exchange deleted",
       {R"(rabbitmqctl -q eval 'rabbit_exchange:delete(rabbit_misc:r(<<"/">>, exchange, <<"logstash">>), false, <<"test">>).')"}},
      {"login refused for a while",
       {"rabbitmqctl -q change_password guest not-the-test-password", "rabbitmqctl -q close_all_connections test",
        "rabbitmqctl -q eval 'timer:sleep(3000).'", "rabbitmqctl -q change_password guest " + broker.password}},
      {"memory alarm blocks publishers",
       {"rabbitmqctl -q set_vm_memory_high_watermark 0.00001", "rabbitmqctl -q eval 'timer:sleep(3000).'",
        "rabbitmqctl -q set_vm_memory_high_watermark 0.4"}},
  };
  constexpr int kLines = 3000;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    LogCapture capture(broker);
    logging_test::TempDir dir;
    auto shipping = InitializeSystemLogger((dir.path() / "fault.log").string(), "database-oracle", "2.9.1", 4,
                                           Connect(broker), 7);
    {
      SteadyLogging logging(fault.name, kLines);
      for (const std::string& command : fault.commands) EXPECT_TRUE(TestServices(command)) << command;
    }
    Drain(*shipping);
    ExpectEveryLineInOrder(capture, fault.name, kLines);
  }
}

TEST(LogShippingFaultTest, ASetUpThatFailsAfterAReconnectionIsTriedAgain) {
  SKIP_WITHOUT_BROKER(broker);
  SKIP_WITHOUT_TEST_SERVICES();
  LogCapture capture(broker);
  logging_test::TempDir dir;
  auto shipping = InitializeSystemLogger((dir.path() / "setup.log").string(), "database-oracle", "2.9.1", 4,
                                         Connect(broker), 7);
  const std::string prefix = "set-up";
  logging::System().InfofWithCtx(core::Context::Background(), "{} #0", prefix);
  logging_test::CapturedFd captured(STDERR_FILENO);
  // The new connection may not declare the exchange.
  ASSERT_TRUE(TestServices("rabbitmqctl -q set_permissions -p / guest '^$' '.*' '.*'"));
  EXPECT_TRUE(TestServices("rabbitmqctl -q close_all_connections test"));
  logging::System().InfofWithCtx(core::Context::Background(), "{} #1", prefix);
  // Once the connection is back, its set-up fails on the broker's refusal.
  const bool refused = WaitForText(captured,
                                   "log shipping: cannot set up a channel, trying again: log shipping: declare the "
                                   "exchange logstash: Exception (403) Reason: \"ACCESS_REFUSED");
  ASSERT_TRUE(TestServices("rabbitmqctl -q set_permissions -p / guest '.*' '.*' '.*'"));
  ASSERT_TRUE(refused) << captured.Text();
  logging::System().InfofWithCtx(core::Context::Background(), "{} #2", prefix);
  Drain(*shipping);
  ExpectEveryLineInOrder(capture, prefix, 3);
}

TEST(LogShippingFaultTest, ALineAboveTheLimitIsCutAndOneTheBrokerRefusesIsDroppedAndCounted) {
  SKIP_WITHOUT_BROKER(broker);
  SKIP_WITHOUT_TEST_SERVICES();
  struct Case {
    std::string name;
    std::size_t broker_limit;  // the node's max_message_size meanwhile
    std::size_t length;        // of the long line's message
    bool arrives;              // cut to the limit, with its marker
  };
  constexpr std::size_t kDefaultLimit = 134217728;  // RabbitMQ 3's default
  const Case cases[] = {
      {"above the cut", kDefaultLimit, 20 * 1024 * 1024, true},
      {"refused by the broker", 1024 * 1024, 2 * 1024 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto set_limit = [](std::size_t limit) {
      return TestServices(fmt::format("rabbitmqctl -q eval 'application:set_env(rabbit, max_message_size, {}).'", limit));
    };
    // Channels read the limit when they open: set before shipping starts.
    ASSERT_TRUE(set_limit(c.broker_limit));
    LogCapture capture(broker);
    logging_test::TempDir dir;
    // The long lines go to standard output too: kept out of the test's output.
    logging_test::CapturedFd out(STDOUT_FILENO);
    logging_test::CapturedFd err(STDERR_FILENO);
    auto shipping = InitializeSystemLogger((dir.path() / "long.log").string(), "database-oracle", "2.9.1", 4,
                                           Connect(broker), 7);
    const core::Context background = core::Context::Background();
    logging::System().InfofWithCtx(background, "long #0");
    logging::System().InfofWithCtx(background, "long #1 {}", std::string(c.length, 'x'));
    logging::System().InfofWithCtx(background, "long #2");
    Drain(*shipping);
    EXPECT_TRUE(set_limit(kDefaultLimit));

    const std::vector<std::string> bodies =
        capture.Bodies([&](const std::vector<std::string>& b) { return !b.empty() && LineNumber(b.back(), "long") == 2; });
    std::vector<int> numbers;
    for (const std::string& body : bodies) {
      const std::optional<int> number = LineNumber(body, "long");
      if (!number) continue;
      numbers.push_back(*number);
      if (*number != 1) continue;
      EXPECT_EQ(body.size(), RabbitmqHook::kMaxLineBytes);
      EXPECT_NE(body.rfind(" [cut: the line had "), std::string::npos);
      EXPECT_TRUE(body.ends_with(" bytes]\n"));
    }
    const std::vector<int> expected = c.arrives ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 2};
    EXPECT_EQ(numbers, expected);
    if (!c.arrives) {
      EXPECT_NE(err.Text().find("Failed to fire hook: log shipping dropped 1 record: refused by the broker: "),
                std::string::npos)
          << err.Text();
    }
  }
}

}  // namespace
}  // namespace amqp
