#include "http/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/abort.hpp"
#include "http_test_client.hpp"

namespace http {
namespace {

using testing::Answer;
using testing::Fetch;
using testing::Gate;
using testing::kPatience;
using testing::RunningServer;
using testing::TestClient;

void EchoRemote(RequestContext& c) { c.Data(200, "text/plain", c.request().remote_address); }

TEST(Server, KeepsTheConnectionForSeveralRequests) {
  RunningServer server(EchoRemote);
  TestClient client(server.port());
  client.SendRequest("GET", "/one");
  Answer first = client.Read();
  client.SendRequest("GET", "/two");
  Answer second = client.Read();
  // Pipelined: the second request waits in the socket while the first is handled.
  client.Send("GET /three HTTP/1.1\r\nHost: test\r\n\r\nGET /four HTTP/1.1\r\nHost: test\r\n\r\n");
  Answer third = client.Read();
  Answer fourth = client.Read();

  EXPECT_THAT(first.body, ::testing::StartsWith("127.0.0.1:"));
  for (const Answer& answer : {second, third, fourth}) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, first.body);  // the same client port
  }
}

void EchoPathAndBody(RequestContext& c) { c.Data(200, "text/plain", c.request().path + " " + c.request().body); }

// Each answer is the request's own, whatever arrived with it in one packet:
// answers of different lengths reuse the buffers of the ones before.
TEST(Server, AnswersTenPipelinedRequestsInOrder) {
  RunningServer server(EchoPathAndBody);
  TestClient client(server.port());
  std::string packet;
  for (int i = 0; i < 10; ++i) {
    const std::string body(static_cast<std::size_t>(i) * 1000, static_cast<char>('a' + i));
    packet += fmt::format("POST /{} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", i, body.size(), body);
  }
  client.Send(packet);
  for (int i = 0; i < 10; ++i) {
    const Answer answer = client.Read();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, fmt::format("/{} {}", i, std::string(static_cast<std::size_t>(i) * 1000, 'a' + i)));
  }
}

TEST(Server, ReadsARequestThatArrivesInAHundredPieces) {
  RunningServer server(EchoPathAndBody);
  TestClient client(server.port());
  const std::string request = "POST /split HTTP/1.1\r\nHost: t\r\nContent-Length: 60\r\n\r\n" + std::string(60, 'x');
  const std::size_t piece = (request.size() + 99) / 100;
  for (std::size_t at = 0; at < request.size(); at += piece) {
    client.Send(std::string_view(request).substr(at, piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Answer answer = client.Read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "/split " + std::string(60, 'x'));
}

TEST(Server, ReadsHeaderNamesInAnyCase) {
  RunningServer server(EchoPathAndBody);
  TestClient client(server.port());
  client.Send("POST /odd HTTP/1.1\r\nhOsT: t\r\ncOnTeNt-LeNgTh: 2\r\nCONNECTION: CLOSE\r\n\r\nok");
  const Answer answer = client.Read();
  EXPECT_EQ(answer.body, "/odd ok");
  EXPECT_TRUE(client.ServerClosed());
}

TEST(Server, ClosesWhenTheClientAsks) {
  RunningServer server(EchoRemote);
  TestClient client(server.port());
  client.SendRequest("GET", "/", {}, "Connection: close\r\n");
  Answer answer = client.Read();
  EXPECT_EQ(answer.headers.Get("Connection"), "close");
  EXPECT_TRUE(client.ServerClosed());
}

TEST(Server, HandsTheRequestToTheHandler) {
  std::promise<Request> received;
  RunningServer server([&received](RequestContext& c) { received.set_value(c.request()); });
  Fetch(server.port(), "POST", "/api/v1/get-rows?a=1&b=%20", "{\"x\":1}", "X-Trace: abc\r\n");
  const Request request = received.get_future().get();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/get-rows?a=1&b=%20");
  EXPECT_EQ(request.path, "/api/v1/get-rows");
  EXPECT_EQ(request.raw_query, "a=1&b=%20");
  EXPECT_EQ(request.proto, "HTTP/1.1");
  EXPECT_EQ(request.host, "test");
  EXPECT_FALSE(request.headers.Has("Host"));
  EXPECT_EQ(request.headers.Get("x-trace"), "abc");
  EXPECT_EQ(request.body, "{\"x\":1}");
  EXPECT_EQ(request.content_length, 7u);
}

TEST(Server, AnswersContinueBeforeTheBody) {
  RunningServer server([](RequestContext& c) { c.Data(200, "text/plain", c.request().body); });
  TestClient client(server.port());
  client.Send("POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.Read().status, 100);
  client.Send("hello");
  Answer answer = client.Read();
  EXPECT_EQ(answer.body, "hello");
  // The body arrived apart from the head: that is no sign of a client gone.
  EXPECT_NE(answer.headers.Get("Connection"), "close");
}

TEST(Server, ReadsAChunkedRequestBody) {
  std::promise<Request> received;
  RunningServer server([&received](RequestContext& c) { received.set_value(c.request()); });
  TestClient client(server.port());
  client.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(client.Read().status, 200);
  const Request request = received.get_future().get();
  EXPECT_EQ(request.body, "abcde");
  EXPECT_EQ(request.content_length, std::nullopt);
}

struct HeaderCase {
  std::size_t header_bytes;
  int status;
};

class HeaderLimit : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLimit, RefusesTooLargeHeaderBlocks) {
  std::atomic<bool> handled{false};
  RunningServer server(
      [&handled](RequestContext& c) {
        handled = true;
        c.Data(200, "text/plain", "ok");
      },
      ServerSettings{.max_header_size_mib = 1});
  TestClient client(server.port());
  client.SendRequest("GET", "/", {}, "X-Big: " + std::string(GetParam().header_bytes, 'a') + "\r\n");
  Answer answer = client.Read();
  EXPECT_EQ(answer.status, GetParam().status);
  if (GetParam().status == 431) {
    EXPECT_EQ(answer.body, "431 Request Header Fields Too Large");
    EXPECT_FALSE(handled);
    EXPECT_TRUE(client.ServerClosed());
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, HeaderLimit,
                         ::testing::Values(HeaderCase{512 * 1024, 200}, HeaderCase{1024 * 1024 + 1, 431},
                                           HeaderCase{3 * 1024 * 1024, 431}));

class Malformed : public ::testing::TestWithParam<std::string> {};

TEST_P(Malformed, AnswersWith400) {
  RunningServer server(EchoRemote);
  TestClient client(server.port());
  client.Send(GetParam());
  Answer answer = client.Read();
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "400 Bad Request");
  EXPECT_TRUE(client.ServerClosed());
}

INSTANTIATE_TEST_SUITE_P(Requests, Malformed,
                         ::testing::Values("NOT A REQUEST\r\n\r\n", "GET no-slash HTTP/1.1\r\nHost: t\r\n\r\n",
                                           "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n"));

class ReadTimeout : public ::testing::TestWithParam<std::string> {};

TEST_P(ReadTimeout, CutsOffASlowRequest) {
  RunningServer server(EchoRemote, ServerSettings{.read_timeout = std::chrono::milliseconds(200)});
  TestClient slow(server.port());
  slow.Send(GetParam());
  EXPECT_TRUE(slow.ServerClosed());
  EXPECT_EQ(Fetch(server.port(), "GET", "/").status, 200);
}

INSTANTIATE_TEST_SUITE_P(RequestPieces, ReadTimeout,
                         ::testing::Values("",                                        // an idle connection
                                           "GET / HTTP/1.1\r\nHost: test\r\n",        // half a head
                                           "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345"));

struct FaultCase {
  std::string name;
  std::function<void()> fault;
  std::string report;
};

class HandlerFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(HandlerFault, DropsTheConnectionAndServesOn) {
  RunningServer server([](RequestContext& c) {
    if (c.request().path == "/fail") GetParam().fault();
    c.Data(200, "text/plain", "fine");
  });
  TestClient client(server.port());
  client.SendRequest("GET", "/fail");
  EXPECT_TRUE(client.ServerClosed());
  EXPECT_EQ(Fetch(server.port(), "GET", "/").body, "fine");
  EXPECT_THAT(server.Faults(), ::testing::ElementsAre(::testing::AllOf(::testing::StartsWith("http: panic serving 127.0.0.1:"),
                                                                         ::testing::EndsWith(": " + GetParam().report))));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HandlerFault,
    ::testing::Values(FaultCase{"abort", [] { throw core::Abort("Key \"body\" does not exist"); },
                                "Key \"body\" does not exist"},
                      FaultCase{"exception", [] { throw std::out_of_range("index 3"); }, "index 3"},
                      FaultCase{"anything", [] { throw 42; }, "unknown exception"}),
    [](const auto& info) { return info.param.name; });

// Chains that never block run on the connection's I/O thread: the answers,
// keep-alive, pipelining and faults are the same as on a worker.
TEST(Server, ServesNonBlockingChainsOnTheIoThreadAlike) {
  std::mutex mu;
  std::set<std::thread::id> quick_threads;
  std::set<std::thread::id> worker_threads;
  RunningServer server(
      [&](RequestContext& c) {
        {
          std::lock_guard lock(mu);
          (c.request().path.starts_with("/quick") ? quick_threads : worker_threads).insert(std::this_thread::get_id());
        }
        if (c.request().path == "/quick/fail") throw std::out_of_range("index 3");
        c.Data(200, "text/plain", c.request().path);
      },
      {}, core::Context::Background(), [](const Request& request) { return request.path.starts_with("/quick"); });

  TestClient client(server.port());
  client.Send("GET /quick/1 HTTP/1.1\r\nHost: test\r\n\r\nGET /slow HTTP/1.1\r\nHost: test\r\n\r\n"
              "GET /quick/2 HTTP/1.1\r\nHost: test\r\n\r\n");
  for (std::string_view path : {"/quick/1", "/slow", "/quick/2"}) {
    Answer answer = client.Read();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, path);
  }
  client.SendRequest("GET", "/quick/fail");
  EXPECT_TRUE(client.ServerClosed());
  EXPECT_THAT(server.Faults(), ::testing::ElementsAre(::testing::EndsWith(": index 3")));

  std::lock_guard lock(mu);
  // One connection, one I/O thread; the worker is another thread.
  EXPECT_EQ(quick_threads.size(), 1u);
  for (const auto& id : worker_threads) EXPECT_FALSE(quick_threads.contains(id));
}

struct FullQueueCase {
  std::string name;
  bool streamed;  // whether the handlers would read the body as a stream: it is still unread when refused
};

class FullQueue : public ::testing::TestWithParam<FullQueueCase> {};

// The only handler thread blocks and the one place in the queue is taken:
// the next request is answered at once, 503 with Retry-After, while the
// handler still blocks, and a route that never blocks is served meanwhile.
// The refused request's connection goes on, unless its body is still unread.
TEST_P(FullQueue, AnswersTheNextRequestAtOnceWithRetryAfter) {
  Gate blocked, release;
  RunningServer server(
      [&](RequestContext& c) {
        if (c.request().path == "/block") {
          blocked.Open();
          release.Wait();
        }
        c.Data(200, "text/plain", c.request().path);
      },
      {.handler_threads = 1, .max_queued_requests = 1}, core::Context::Background(),
      [](const Request& request) { return request.path == "/health"; },
      [streamed = GetParam().streamed](const Request& request) { return streamed && request.path == "/upload"; });
  TestClient blocking(server.port());
  blocking.SendRequest("GET", "/block");
  ASSERT_TRUE(blocked.Wait());

  // Two connections race for the place in the queue: the one that loses is refused.
  TestClient first(server.port()), second(server.port());
  first.SendRequest("POST", "/upload", "hello");
  second.SendRequest("POST", "/upload", "hello");
  std::future<Answer> answers[] = {std::async(std::launch::async, [&] { return first.Read(); }),
                                   std::async(std::launch::async, [&] { return second.Read(); })};
  const auto until = std::chrono::steady_clock::now() + kPatience;
  int refused = 0;
  while (answers[refused].wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "neither request was refused";
    refused = 1 - refused;
  }
  TestClient& refused_client = refused == 0 ? first : second;
  const Answer busy = answers[refused].get();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.Get("Retry-After"), "1");
  EXPECT_THAT(busy.body, ::testing::StartsWith("service busy: "));
  EXPECT_EQ(Fetch(server.port(), "GET", "/health").status, 200);

  release.Open();
  EXPECT_EQ(blocking.Read().body, "/block");
  EXPECT_EQ(answers[1 - refused].get().body, "/upload");
  if (GetParam().streamed) {
    EXPECT_EQ(busy.headers.Get("Connection"), "close");
    EXPECT_TRUE(refused_client.ServerClosed());
  } else {
    refused_client.SendRequest("GET", "/again");
    EXPECT_EQ(refused_client.Read().body, "/again");
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, FullQueue,
                         ::testing::Values(FullQueueCase{"ReadWhole", false}, FullQueueCase{"Streamed", true}),
                         [](const auto& info) { return info.param.name; });

TEST(Server, StartFailsWhenThePortIsTaken) {
  RunningServer first(EchoRemote);
  Server second(ServerSettings{.host = "127.0.0.1", .port = first.port()}, EchoRemote);
  core::Error err = second.Start(core::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith(fmt::format(
                              "HttpServer Start ListenAndServe failed: listen tcp 127.0.0.1:{}: bind: ", first.port())));
  EXPECT_FALSE(core::Is(err, ServerClosed()));
}

TEST(Server, StartReportsTheClosingAndDoesNotStartAgain) {
  RunningServer server(EchoRemote);
  EXPECT_FALSE(server.Stop());
  core::Error err = server.StartResult();
  EXPECT_TRUE(core::Is(err, ServerClosed()));
  EXPECT_EQ(err.Text(), "HttpServer Start ListenAndServe failed: http: Server closed");
}

TEST(Server, EndingTheRunContextEndsEveryRequestAtOnce) {
  auto [run_ctx, cancel_run] = core::WithCancel(core::Context::Background());
  Gate both_waiting;
  std::atomic<int> waiting{0};
  RunningServer server(
      [&](RequestContext& c) {
        if (++waiting == 2) both_waiting.Open();
        c.ctx().WaitFor(kPatience);
        c.Data(200, "text/plain", c.ctx().Err() ? c.ctx().Err().Text() : "not ended");
      },
      {}, run_ctx);
  TestClient first(server.port()), second(server.port());
  first.SendRequest("GET", "/");
  second.SendRequest("GET", "/");
  ASSERT_TRUE(both_waiting.Wait());
  cancel_run();
  EXPECT_EQ(first.Read().body, "context canceled");
  EXPECT_EQ(second.Read().body, "context canceled");
}

// Bytes the client sent after its request (a stray line end, the next
// request) wait in the socket; its hang-up is still noticed at once.
TEST(Server, AClientThatHangsUpWithBytesWaitingEndsItsRequest) {
  for (const std::string_view after : {"\r\n", "GET /next HTTP/1.1\r\nHost: test\r\n\r\n"}) {
    Gate waiting;
    std::promise<core::Error> request_end;
    RunningServer server([&](RequestContext& c) {
      waiting.Open();
      c.ctx().WaitFor(kPatience);
      request_end.set_value(c.ctx().Err());
    });
    TestClient client(server.port());
    client.SendRequest("GET", "/");
    ASSERT_TRUE(waiting.Wait());
    client.Send(after);  // into the socket: the request was read before
    client.Close();
    EXPECT_EQ(request_end.get_future().get(), core::Canceled()) << after;
  }
}

TEST(Server, ShutdownWaitsForRequestsInProgress) {
  Gate started, release;
  std::atomic<bool> stop_returned{false};
  std::promise<bool> stopped_before_handler_ended;
  RunningServer server([&](RequestContext& c) {
    if (c.request().path == "/slow") {
      started.Open();
      release.Wait();
      stopped_before_handler_ended.set_value(stop_returned);
    }
    c.Data(200, "text/plain", "done");
  });
  TestClient idle(server.port());
  idle.SendRequest("GET", "/");
  EXPECT_EQ(idle.Read().body, "done");
  TestClient busy(server.port());
  busy.SendRequest("GET", "/slow");
  ASSERT_TRUE(started.Wait());

  auto stopped = std::async(std::launch::async, [&] {
    core::Error err = server.Stop();
    stop_returned = true;
    return err;
  });
  EXPECT_TRUE(idle.ServerClosed());  // idle kept-alive connections are closed at once
  ASSERT_TRUE(server.WaitUntilStartReturns());
  EXPECT_FALSE(testing::CanConnect(server.port()));

  release.Open();
  Answer answer = busy.Read();
  EXPECT_EQ(answer.body, "done");
  EXPECT_EQ(answer.headers.Get("Connection"), "close");
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(stopped_before_handler_ended.get_future().get());
  EXPECT_TRUE(core::Is(server.StartResult(), ServerClosed()));
}

// When its time is up, a shutdown cancels the requests still in progress:
// their handlers get to answer so, then the connections close.
TEST(Server, ShutdownCancelsWhatIsLeftWhenItsTimeIsUp) {
  Gate started;
  std::promise<core::Error> request_end;
  RunningServer server([&](RequestContext& c) {
    started.Open();
    c.ctx().WaitFor(kPatience);
    request_end.set_value(c.ctx().Err());
    c.Data(500, "text/plain", "cancelled");
  });
  TestClient client(server.port());
  client.SendRequest("GET", "/");
  ASSERT_TRUE(started.Wait());

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(100));
  EXPECT_EQ(server.Stop(ctx), core::DeadlineExceeded());
  EXPECT_EQ(request_end.get_future().get(), core::Canceled());
  const Answer answer = client.Read();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "cancelled");
  EXPECT_TRUE(client.ServerClosed());
}

// A handler that goes on after the cancel has its connection closed once the
// grace is over: the shutdown ends all the same.
TEST(Server, ShutdownClosesTheConnectionsOfHandlersThatIgnoreTheCancel) {
  Gate started;
  Gate release;
  RunningServer server([&](RequestContext&) {
    started.Open();
    release.Wait();
  });
  TestClient client(server.port());
  client.SendRequest("GET", "/");
  ASSERT_TRUE(started.Wait());

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(100));
  EXPECT_EQ(server.Stop(ctx), core::DeadlineExceeded());
  EXPECT_TRUE(client.ServerClosed());
  release.Open();
}

}  // namespace
}  // namespace http
