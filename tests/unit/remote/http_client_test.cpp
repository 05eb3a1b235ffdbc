#include "remote/http_client.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "http_test_client.hpp"
#include "recording_logger.hpp"
#include "tracing/trace_context.hpp"
#include "tracing/tracer.hpp"

namespace remote {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::RecordingLogger;
using ::testing::StartsWith;

constexpr std::string_view kHeartbeat = "/api/module/v1/discovery/database-oracle";

// A platform service: answers every request with the status set for it and a
// small JSON body, and remembers what it received. "/slow" answers only when
// the client has gone.
class Peer {
 public:
  std::atomic<int> status{200};
  http::testing::Gate slow_request_arrived;

  std::string Url(std::string_view target) const {
    return fmt::format("http://127.0.0.1:{}{}", server_.port(), target);
  }
  std::vector<http::Request> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve(http::RequestContext& c) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(c.request());
    }
    if (c.request().path == "/slow") {
      slow_request_arrived.Open();
      c.ctx().WaitFor(http::testing::kPatience);
      return;
    }
    c.Writer().Header().Set("Content-Type", "application/json");
    c.Writer().WriteHeader(status);
    EXPECT_FALSE(c.Writer().Write(R"({"ok":true})"));
  }

  mutable std::mutex mu_;
  std::vector<http::Request> seen_;
  http::testing::RunningServer server_{[this](http::RequestContext& c) { Serve(c); }};
};

Client LoggedClient(const RecordingLogger& logger, Formatter formatter = ClientRequestText,
                    bool with_response = false) {
  Client client(NetworkTransport());
  WithLogger({.logger = &logger,
              .formatter = std::move(formatter),
              .skip_paths = {.ok_status = {std::string(kHeartbeat)}, .all_statuses = {"/never"}},
              .with_response = with_response})(client);
  return client;
}

TEST(LoggingLayer, SkipsHeartbeatsAnsweredWith200AndPathsNeverLogged) {
  struct Case {
    std::string target;
    int status;
    bool logged;
  };
  const std::vector<Case> cases{
      {std::string(kHeartbeat), 200, false},
      {std::string(kHeartbeat), 404, true},
      {std::string(kHeartbeat) + "?attempt=2", 200, false},
      {std::string(kHeartbeat) + "/", 200, true},
      {"/api/module/v1/discovery", 200, true},
      {"/never", 500, false},
  };
  Peer peer;
  for (const Case& c : cases) {
    RecordingLogger logger;
    peer.status = c.status;
    core::Result<Response> response = LoggedClient(logger).Do({.method = "PUT", .url = peer.Url(c.target)});
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status_code, c.status);
    if (!c.logged) {
      EXPECT_THAT(logger.Messages(), IsEmpty()) << c.target << " " << c.status;
      continue;
    }
    ASSERT_EQ(logger.Messages().size(), 1U) << c.target;
    EXPECT_EQ(logger.Lines().front().level, logging::Level::kInfo);
    const std::string line = logger.Messages().front();
    EXPECT_THAT(line, StartsWith("client request | Duration=")) << c.target;
    EXPECT_THAT(line, HasSubstr(fmt::format(" | Status={} ", response->status))) << c.target;
    EXPECT_THAT(line, HasSubstr(" | Method=PUT | URL=" + peer.Url(c.target))) << c.target;
    EXPECT_THAT(line, Not(HasSubstr("ResponseBody"))) << c.target;
  }
}

TEST(LoggingLayer, WithoutAFormatterTheLineShowsTheNineValuesInBraces) {
  Peer peer;
  RecordingLogger logger;
  Request request{.method = "POST", .url = peer.Url("/plain"), .body = "{}"};
  request.headers.Set("Content-Type", "application/json");
  ASSERT_TRUE(LoggedClient(logger, nullptr).Do(request));
  ASSERT_EQ(logger.Messages().size(), 1U);
  // Host, remote address (empty), URL, content type, method, status, code, response (empty), duration.
  EXPECT_THAT(
      logger.Messages().front(),
      MatchesRegex(
          R"(\{127\.0\.0\.1:[0-9]+  http://127\.0\.0\.1:[0-9]+/plain application/json POST 200 OK 200  [0-9.]+[^ ]*s\})"));
}

TEST(LoggingLayer, LogsTheResponseBodyAndStillDeliversIt) {
  Peer peer;
  RecordingLogger logger;
  core::Result<Response> response = LoggedClient(logger, ClientRequestText, true).Do({.url = peer.Url("/meta")});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, R"({"ok":true})");
  ASSERT_EQ(logger.Messages().size(), 1U);
  EXPECT_THAT(logger.Messages().front(), HasSubstr(R"( | Status=200 OK | Method=GET | URL=)"));
  EXPECT_THAT(logger.Messages().front(), HasSubstr(R"( | ResponseBody={"ok":true})"));
}

TEST(LoggingLayer, ARefusedConnectionFailsWithoutALine) {
  RecordingLogger logger;
  core::Result<Response> response = LoggedClient(logger).Do({.url = "http://127.0.0.1:1/api/health-check"});
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().Text(),
              StartsWith(R"(tools logger NewTransport RoundTrip failed: GET "http://127.0.0.1:1/api/health-check": )"));
  EXPECT_THAT(logger.Messages(), IsEmpty());
}

TEST(NetworkTransport, SendsMethodHeadersAndBodyAsGivenAndReusesTheConnection) {
  Peer peer;
  Client client(NetworkTransport());
  Request request{.method = "PUT", .url = peer.Url("/api/module/v1/discovery?x=1"), .body = R"({"name":"a"})"};
  request.headers.Set("Content-Type", "application/json; charset=utf-8");
  request.headers.Set("Module-Name", "database-oracle");
  ASSERT_TRUE(client.Do(request));
  ASSERT_TRUE(client.Do({.method = "DELETE", .url = peer.Url("/api/module/v1/discovery/a")}));
  ASSERT_TRUE(client.Do({.method = "POST", .url = peer.Url("/api/module/v1/storage/make-permanent/a")}));

  const std::vector<http::Request> seen = peer.Seen();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/api/module/v1/discovery?x=1");
  EXPECT_EQ(seen[0].body, R"({"name":"a"})");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen[0].headers.Get("Module-Name"), "database-oracle");
  // Nothing the caller did not ask for.
  EXPECT_FALSE(seen[0].headers.Has("Expect"));
  EXPECT_FALSE(seen[0].headers.Has("Accept"));
  EXPECT_FALSE(seen[0].headers.Has("Cookie"));
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].remote_address, seen[0].remote_address) << "the second request used a new connection";
  // A POST without a body still states its length, and no content type.
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].headers.Get("Content-Length"), "0");
  EXPECT_FALSE(seen[2].headers.Has("Content-Type"));
}

TEST(NetworkTransport, LoopbackAddressesAreNeverReachedThroughAProxy) {
  Peer peer;
  // A proxy that refuses every connection: a request sent through it fails.
  ASSERT_EQ(setenv("http_proxy", "http://127.0.0.1:1", 1), 0);
  core::Result<Response> response = Client(NetworkTransport()).Do({.url = peer.Url("/meta")});
  unsetenv("http_proxy");
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status_code, 200);
}

TEST(NetworkTransport, OneClientServesManyTasksAtOnce) {
  constexpr int kTasks = 4;
  constexpr int kRequestsEach = 20;
  Peer peer;
  RecordingLogger logger;
  const Client client = LoggedClient(logger);
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> tasks;
    for (int task = 0; task < kTasks; ++task) {
      tasks.emplace_back([&, task] {
        for (int i = 0; i < kRequestsEach; ++i) {
          core::Result<Response> response = client.Do({.url = peer.Url(fmt::format("/task/{}/{}", task, i))});
          if (response && response->body == R"({"ok":true})") ++answered;
        }
      });
    }
  }
  EXPECT_EQ(answered, kTasks * kRequestsEach);
  EXPECT_EQ(peer.Seen().size(), static_cast<std::size_t>(kTasks * kRequestsEach));
  EXPECT_EQ(logger.Messages().size(), static_cast<std::size_t>(kTasks * kRequestsEach));
}

TEST(NetworkTransport, AContextThatEndsStopsTheRequestAtOnce) {
  Peer peer;
  RecordingLogger logger;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread canceller([&peer, cancel = cancel] {
    if (peer.slow_request_arrived.Wait()) cancel();
  });
  core::Result<Response> response = LoggedClient(logger).Do({.url = peer.Url("/slow"), .ctx = ctx});
  ASSERT_FALSE(response);
  EXPECT_TRUE(core::Is(response.error(), core::Canceled()));
  EXPECT_EQ(response.error().Text(), fmt::format(R"(tools logger NewTransport RoundTrip failed: GET "{}": {})",
                                                 peer.Url("/slow"), core::Canceled().Text()));
  EXPECT_THAT(logger.Messages(), IsEmpty());
}

// A peer that answers one request with the given bytes, on a loopback port of its own.
class RawPeer {
 public:
  explicit RawPeer(std::string answer) : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    socklen_t size = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    server_ = std::jthread([this, answer = std::move(answer)] {
      const int connection = accept(listener_, nullptr, nullptr);
      char request[4096];
      (void)!recv(connection, request, sizeof request, 0);
      (void)!send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(connection);
    });
  }
  ~RawPeer() {
    server_.join();
    close(listener_);
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  int listener_;
  std::uint16_t port_ = 0;
  std::jthread server_;
};

TEST(NetworkTransport, AStatusLineWithoutReasonGetsTheStandardOne) {
  RawPeer peer("HTTP/1.1 404 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  core::Result<Response> response = Client(NetworkTransport()).Do({.url = peer.Url()});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status_code, 404);
  EXPECT_EQ(response->status, "404 Not Found");
}

TEST(NetworkTransport, RefusesHeaderValuesThatWouldSplitTheRequest) {
  Peer peer;
  Request request{.url = peer.Url("/meta")};
  request.headers.Set("Module-Name", "a\r\nX-Injected: 1");
  core::Result<Response> response = Client(NetworkTransport()).Do(request);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().Text(),
              HasSubstr("the header Module-Name cannot be sent: a line break in it, or a colon in its name"));
  EXPECT_THAT(peer.Seen(), IsEmpty());
}

// Every request carries the trace context of a client span: a child of the
// caller's span, or the root of a fresh trace outside any span.
TEST(TraceInjection, EveryRequestCarriesTheContextOfAClientSpan) {
  Peer peer;
  RecordingLogger logger;
  Client client = LoggedClient(logger);
  WithTraceInjection()(client);

  auto [caller_ctx, caller_span] = tracing::GetTracer("test").Start(core::Context::Background(), "caller");
  ASSERT_TRUE(client.Do({.url = peer.Url("/in-span"), .ctx = caller_ctx}));
  caller_span->End();
  ASSERT_TRUE(client.Do({.url = peer.Url("/outside")}));

  const std::vector<http::Request> seen = peer.Seen();
  ASSERT_EQ(seen.size(), 2U);
  std::optional<tracing::SpanContext> in_span = tracing::ParseTraceParent(seen[0].headers.Get("traceparent"));
  std::optional<tracing::SpanContext> outside = tracing::ParseTraceParent(seen[1].headers.Get("traceparent"));
  ASSERT_TRUE(in_span && outside);
  EXPECT_EQ(in_span->trace_id.Hex(), caller_span->Context().trace_id.Hex());
  EXPECT_NE(in_span->span_id.Hex(), caller_span->Context().span_id.Hex());
  EXPECT_NE(outside->trace_id.Hex(), caller_span->Context().trace_id.Hex());
  EXPECT_EQ(logger.Messages().size(), 2U);
}

}  // namespace
}  // namespace remote
