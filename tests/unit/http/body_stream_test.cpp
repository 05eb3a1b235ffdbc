// Routes that stream their request body: the handler runs as soon as the
// head has arrived and pulls the body piece by piece.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <future>

#include "http/router.hpp"
#include "http_test_client.hpp"

namespace http {
namespace {

using testing::Gate;
using testing::RunningServer;
using testing::TestClient;

class BodyStreamTest : public ::testing::Test {
 protected:
  BodyStreamTest() {
    const RouterGroup streamed = router_.StreamingBody();
    streamed.Post("/echo", [](RequestContext& c) {
      core::Result<std::string> body = core::ReadAll(c.Body());
      c.Data(200, "text/plain", body ? *body : "failed: " + body.error().Text());
    });
    // Reads the first piece, lets the test send the rest, then reads on.
    streamed.Post("/first-piece", [this](RequestContext& c) {
      std::array<char, 5> first;
      core::Result<std::size_t> got = c.Body().Read(first);
      first_piece_.set_value(got ? std::string(first.data(), *got) : got.error().Text());
      ASSERT_TRUE(rest_sent_.Wait());
      core::Result<std::string> rest = core::ReadAll(c.Body());
      c.Data(200, "text/plain", rest ? *rest : rest.error().Text());
    });
    streamed.Post("/ignore", [](RequestContext& c) { c.Data(200, "text/plain", "ignored"); });
    streamed.Post("/until-gone", [this](RequestContext& c) { until_gone_.set_value(core::ReadAll(c.Body()).error()); });
    router_.Post("/whole", [](RequestContext& c) { c.Data(200, "text/plain", c.request().body); });
  }

  std::promise<std::string> first_piece_;
  Gate rest_sent_;
  std::promise<core::Error> until_gone_;
  Router router_;
  RunningServer server_{router_};
};

TEST_F(BodyStreamTest, TheHandlerReadsTheWholeBodyAndTheConnectionServesOn) {
  const std::string large(300 * 1024, 'x');
  const struct {
    const char* name;
    std::string request;
    std::string body;
  } cases[] = {
      {"with a length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       "hello"},
      {"empty", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", ""},
      {"large", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 307200\r\n\r\n" + large, large},
  };
  TestClient client(server_.port());
  for (const auto& c : cases) {
    client.Send(c.request);
    testing::Answer answer = client.Read();
    EXPECT_EQ(answer.status, 200) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    EXPECT_NE(answer.headers.Get("Connection"), "close") << c.name;
  }
  client.SendRequest("POST", "/whole", "read whole");
  EXPECT_EQ(client.Read().body, "read whole");
}

TEST_F(BodyStreamTest, TheHandlerRunsBeforeTheBodyHasArrived) {
  TestClient client(server_.port());
  client.Send("POST /first-piece HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nfirst");
  auto first = first_piece_.get_future();
  ASSERT_EQ(first.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_EQ(first.get(), "first");
  client.Send(" rest!");
  rest_sent_.Open();
  EXPECT_EQ(client.Read().body, " rest!");
}

TEST_F(BodyStreamTest, ABodyLeftUnreadClosesTheConnectionAfterTheAnswer) {
  TestClient client(server_.port());
  client.SendRequest("POST", "/ignore", std::string(100 * 1024, 'x'));
  testing::Answer answer = client.Read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ignored");
  EXPECT_EQ(answer.headers.Get("Connection"), "close");
  EXPECT_TRUE(client.ServerClosed());
}

TEST_F(BodyStreamTest, AClientThatLeavesMidBodyFailsTheRead) {
  {
    TestClient client(server_.port());
    client.Send("POST /until-gone HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nonly part");
  }
  auto failure = until_gone_.get_future();
  ASSERT_EQ(failure.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_THAT(failure.get().Text(), ::testing::StartsWith("http: reading the request body from 127.0.0.1:"));
}

}  // namespace
}  // namespace http
