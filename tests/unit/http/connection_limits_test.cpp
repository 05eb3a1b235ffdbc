// How long a connection may be held without a request: the time limits of
// a head and of a kept-alive connection's wait.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/server.hpp"
#include "http_test_client.hpp"

namespace http {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::kPatience;
using testing::RunningServer;
using testing::TestClient;

void Ok(RequestContext& c) { c.Data(200, "text/plain", "ok"); }

struct SlowHeadCase {
  std::string name;
  std::string head;  // sent a byte every 20 ms; empty: nothing is sent
};

void PrintTo(const SlowHeadCase& c, std::ostream* os) { *os << c.name; }

class ReadHeaderTimeout : public ::testing::TestWithParam<SlowHeadCase> {};

// A connection's first request is due within the head's time limit from the
// accept: a client that says nothing, or sends its head a byte at a time,
// holds the connection no longer, although the whole request has no limit
// and a kept-alive connection may wait far longer.
TEST_P(ReadHeaderTimeout, CutsOffAHeadThatComesTooSlowly) {
  constexpr milliseconds kLimit(300);
  RunningServer server(Ok, {.read_header_timeout = kLimit, .idle_timeout = kPatience});
  const auto connected = steady_clock::now();
  TestClient slow(server.port());
  bool cut_off = GetParam().head.empty();
  for (const char byte : GetParam().head) {
    try {
      slow.Send(std::string(1, byte));
    } catch (const std::exception&) {
      cut_off = true;  // the server has closed the connection
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(cut_off) << "the whole head went out";
  EXPECT_TRUE(slow.ServerClosed());
  const auto held = steady_clock::now() - connected;
  EXPECT_GE(held, kLimit);
  EXPECT_LT(held, kLimit + std::chrono::seconds(5));
  EXPECT_EQ(testing::Fetch(server.port(), "GET", "/").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Heads, ReadHeaderTimeout,
                         ::testing::Values(SlowHeadCase{"Nothing", ""},
                                           SlowHeadCase{"AByteAtATime", "GET / HTTP/1.1\r\nHost: test\r\nX-Pad: " +
                                                                            std::string(500, 'a') + "\r\n\r\n"}),
                         [](const auto& info) { return info.param.name; });

// Between requests the idle time limit applies, not the head's; the next
// head's limit counts from its first byte.
TEST(IdleTimeout, AKeptAliveConnectionWaitsForItsNextRequestUntilTheIdleTimeLimit) {
  constexpr milliseconds kHeadLimit(200), kIdleLimit(1000);
  RunningServer server(Ok, {.read_header_timeout = kHeadLimit, .idle_timeout = kIdleLimit});
  TestClient client(server.port());
  client.SendRequest("GET", "/");
  ASSERT_EQ(client.Read().status, 200);
  std::this_thread::sleep_for(kHeadLimit * 2);
  client.SendRequest("GET", "/");
  ASSERT_EQ(client.Read().status, 200);
  const auto answered = steady_clock::now();
  EXPECT_TRUE(client.ServerClosed());
  const auto waited = steady_clock::now() - answered;
  EXPECT_GE(waited, kIdleLimit - milliseconds(50));
  EXPECT_LT(waited, kIdleLimit + std::chrono::seconds(5));
}

}  // namespace
}  // namespace http
