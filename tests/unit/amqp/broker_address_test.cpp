#include "amqp/broker_address.hpp"

#include <gtest/gtest.h>

#include "amqp/headers_carrier.hpp"

namespace amqp {
namespace {

TEST(BrokerAddressTest, NamesTheBrokerWithoutThePassword) {
  struct Case {
    std::string host, vhost, host_port, virtual_host, redacted;
  };
  const Case cases[] = {
      {"10.0.0.5", "", "10.0.0.5:5672", "/", "amqp://guest:xxxxx@10.0.0.5:5672/"},
      {"::1", "", "[::1]:5672", "/", "amqp://guest:xxxxx@[::1]:5672/"},
      {"broker", "logs", "broker:5672", "logs", "amqp://guest:xxxxx@broker:5672/logs"},
  };
  for (const Case& c : cases) {
    const BrokerAddress address{.user = "guest", .password = "s3cret", .host = c.host, .port = "5672", .vhost = c.vhost};
    EXPECT_EQ(address.HostPort(), c.host_port);
    EXPECT_EQ(address.VirtualHost(), c.virtual_host);
    EXPECT_EQ(address.Redacted(), c.redacted);
  }
}

TEST(BrokerAddressTest, RefusesAPortThatIsNoNumber) {
  for (const char* port : {"", "x", "0", "70000", "56 72"}) {
    const BrokerAddress address{.host = "broker", .port = port};
    auto number = address.PortNumber();
    ASSERT_FALSE(number) << port;
    EXPECT_NE(number.error().Text().find("invalid port"), std::string::npos);
  }
}

TEST(HeadersCarrierTest, ReadsTextsOnlyAndReplacesOnSet) {
  Table headers{{"traceparent", std::string("00-abc")}, {"retries", std::int64_t{3}}};
  HeadersCarrier carrier(headers);
  EXPECT_EQ(carrier.Get("traceparent"), "00-abc");
  EXPECT_EQ(carrier.Get("retries"), "");
  EXPECT_EQ(carrier.Get("missing"), "");
  carrier.Set("retries", "4");
  EXPECT_EQ(carrier.Get("retries"), "4");
  EXPECT_EQ(carrier.Keys(), (std::vector<std::string>{"retries", "traceparent"}));
}

}  // namespace
}  // namespace amqp
