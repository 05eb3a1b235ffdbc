#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "http/router.hpp"
#include "http_test_client.hpp"

namespace http {
namespace {

using testing::Answer;
using testing::Gate;
using testing::kPatience;
using testing::RunningServer;
using testing::TestClient;

// Starts a stream the way the load-data route does.
void StartStream(RequestContext& c) {
  ResponseWriter& writer = c.Writer();
  writer.Header().Set("Content-Type", "application/x-ndjson");
  writer.Header().Set("Cache-Control", "no-cache");
  writer.Header().Set("Connection", "keep-alive");
  writer.Header().Set("Transfer-Encoding", "chunked");
  writer.WriteHeader(200);
  writer.WriteHeaderNow();
  ASSERT_FALSE(writer.Flush());
}

core::Error WriteChunk(RequestContext& c, std::string_view data) {
  if (auto err = c.Writer().Write(data)) return err;
  return c.Writer().Flush();
}

class Streaming : public ::testing::Test {
 protected:
  Streaming() {
    router_.Post("/stream", StartStream, [this](RequestContext& c) {
      ASSERT_FALSE(WriteChunk(c, "{\"data\":[1]}"));
      ASSERT_TRUE(client_has_first_.Wait());
      ASSERT_FALSE(WriteChunk(c, "{\"data\":[2],\"complete\":true}"));
    });
    router_.Post("/unflushed", StartStream, [](RequestContext& c) {
      // A stream that is never flushed still goes out in bounded pieces.
      for (int i = 0; i < 200; ++i) ASSERT_FALSE(c.Writer().Write(std::string(1024, 'x')));
    });
    router_.Post("/kept", [](RequestContext& c) {
      c.Writer().Header().Set("Connection", "keep-alive");
      c.Data(200, "text/plain", "whole");
    });
    router_.Post("/abandoned", StartStream, [this](RequestContext& c) {
      ASSERT_FALSE(WriteChunk(c, "first"));
      c.ctx().WaitFor(kPatience);
      abandoned_.set_value({c.ctx().Err(), c.Writer().ClientGone(), WriteChunk(c, "second")});
    });
  }

  struct Abandoned {
    core::Error ctx_err;
    bool client_gone;
    core::Error write_err;
  };

  Gate client_has_first_;
  std::promise<Abandoned> abandoned_;
  Router router_;
  RunningServer server_{[this](RequestContext& c) { router_.Serve(c); }};
};

TEST_F(Streaming, EachFlushReachesTheClientAsOneChunk) {
  TestClient client(server_.port());
  client.SendRequest("POST", "/stream", "{}");
  Answer head = client.ReadHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head.headers.Get("Content-Type"), "application/x-ndjson");
  EXPECT_FALSE(head.headers.Has("Content-Length"));

  EXPECT_EQ(client.ReadChunk(), "{\"data\":[1]}");
  client_has_first_.Open();  // the handler writes the second chunk only now
  EXPECT_EQ(client.ReadChunk(), "{\"data\":[2],\"complete\":true}");
  EXPECT_EQ(client.ReadChunk(), std::nullopt);

  // The connection serves on after the stream.
  client.SendRequest("POST", "/nowhere");
  EXPECT_EQ(client.Read().status, 404);
}

TEST_F(Streaming, LargeUnflushedWritesAreSentInPieces) {
  TestClient client(server_.port());
  client.SendRequest("POST", "/unflushed");
  client.ReadHead();
  std::size_t total = 0, pieces = 0;
  while (auto chunk = client.ReadChunk()) {
    total += chunk->size();
    ++pieces;
  }
  EXPECT_EQ(total, 200u * 1024);
  EXPECT_GT(pieces, 1u);
}

TEST_F(Streaming, AClientThatLeavesEndsTheRequest) {
  TestClient client(server_.port());
  client.SendRequest("POST", "/abandoned");
  client.ReadHead();
  EXPECT_EQ(client.ReadChunk(), "first");
  client.Close();

  const Abandoned seen = abandoned_.get_future().get();
  EXPECT_EQ(seen.ctx_err, core::Canceled());
  EXPECT_TRUE(seen.client_gone);
  EXPECT_TRUE(seen.write_err);
}

// Streams chunks of `size` bytes until `count` are written or a write fails.
struct Flood {
  int size;
  int count;
};

class WriteTimeout : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kWriteLimit{1};

  struct Outcome {
    int written = 0;
    core::Error write_err;
    core::Error ctx_err;
    bool client_gone = false;
  };

  WriteTimeout() {
    router_.Post("/flood", StartStream, [this](RequestContext& c) {
      const Flood flood = flood_;
      const std::string chunk(flood.size, 'x');
      Outcome outcome;
      for (; outcome.written < flood.count; ++outcome.written) {
        if ((outcome.write_err = WriteChunk(c, chunk))) break;
      }
      outcome.ctx_err = c.ctx().Err();
      outcome.client_gone = c.Writer().ClientGone();
      outcome_.set_value(outcome);
    });
  }

  Flood flood_{};
  std::promise<Outcome> outcome_;
  Router router_;
  RunningServer server_{[this](RequestContext& c) { router_.Serve(c); }, {.write_timeout = kWriteLimit}};
};

// A client that sends a request and then reads nothing is cut off once its
// buffers are full and the time limit passes: the handler's write fails and
// its request's context ends, which would cancel its statement.
TEST_F(WriteTimeout, AClientThatTakesNothingIsCutOff) {
  flood_ = {.size = 64 * 1024, .count = 100'000};
  TestClient client(server_.port());
  client.SendRequest("POST", "/flood");
  auto outcome = outcome_.get_future();
  ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready) << "the handler still writes";
  const Outcome seen = outcome.get();
  EXPECT_LT(seen.written, flood_.count);
  EXPECT_TRUE(seen.write_err);
  EXPECT_EQ(seen.ctx_err, core::Canceled());
  EXPECT_TRUE(seen.client_gone);
}

// What counts as reading is what the client's side acknowledges: its system
// announces room in its receive buffer again once a good part of it is free.
// A client that reads 16 bytes every 10 ms through the smallest receive
// buffer empties it well within the limit: it is never cut off, however much
// longer than the limit one write of the answer takes, as a time limit per
// write would cut it off. Once it stops reading, it is cut off within about
// the limit.
TEST_F(WriteTimeout, AClientThatKeepsReadingHoweverSlowlyIsNeverCutOffButOneThatStopsIs) {
  flood_ = {.size = 256 * 1024, .count = 64};  // far more than is read here
  TestClient client(server_.port(), /*receive_buffer=*/1);
  client.SendRequest("POST", "/flood");
  ASSERT_EQ(client.ReadHead().status, 200);
  auto outcome = outcome_.get_future();
  std::size_t taken = 0;
  const auto reading_ends = std::chrono::steady_clock::now() + 4 * kWriteLimit;
  // On a schedule: a read that comes late is made up for at once.
  for (auto next = std::chrono::steady_clock::now(); next < reading_ends; next += std::chrono::milliseconds(10)) {
    std::this_thread::sleep_until(next);
    const std::string piece = client.ReadAtMost(16);
    ASSERT_FALSE(piece.empty()) << "cut off after " << taken << " bytes";
    taken += piece.size();
  }
  EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the handler's writes ended";

  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready) << "the handler still writes";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3 * kWriteLimit);
  const Outcome seen = outcome.get();
  EXPECT_TRUE(seen.write_err);
  EXPECT_EQ(seen.ctx_err, core::Canceled());
  EXPECT_TRUE(seen.client_gone);
}

TEST_F(Streaming, AnHttp10ClientGetsThePiecesUntilTheConnectionCloses) {
  TestClient client(server_.port());
  client.Send("POST /stream HTTP/1.0\r\n\r\n");
  Answer head = client.ReadHead();
  EXPECT_FALSE(head.headers.Has("Transfer-Encoding"));
  EXPECT_EQ(head.headers.Get("Connection"), "close");
  client_has_first_.Open();
  EXPECT_EQ(client.ReadToEnd(), "{\"data\":[1]}{\"data\":[2],\"complete\":true}");
}

// The Connection field a handler sets goes out as it stands while the
// connection stays open; an answer after which it closes says "close".
struct ConnectionCase {
  std::string_view target;
  std::string_view request_headers;
  std::string_view announced;
  bool kept;
};

void PrintTo(const ConnectionCase& c, std::ostream* os) {
  const std::string_view header = c.request_headers.substr(0, c.request_headers.find('\r'));
  *os << c.target << (header.empty() ? " without a Connection field" : " with ") << header;
}

class ConnectionField : public Streaming, public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(ConnectionField, AnnouncesWhatTheServerDoesWithTheConnection) {
  const ConnectionCase& param = GetParam();
  client_has_first_.Open();
  TestClient client(server_.port());
  client.SendRequest("POST", param.target, "{}", param.request_headers);
  Answer answer = client.Read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.Get("Connection"), param.announced);
  if (param.kept) {
    client.SendRequest("POST", "/nowhere");
    EXPECT_EQ(client.Read().status, 404);
  } else {
    EXPECT_TRUE(client.ServerClosed());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectionField,
    ::testing::Values(ConnectionCase{"/stream", "", "keep-alive", true},
                      ConnectionCase{"/stream", "Connection: keep-alive\r\n", "keep-alive", true},
                      ConnectionCase{"/stream", "Connection: close\r\n", "close", false},
                      ConnectionCase{"/kept", "", "keep-alive", true},
                      ConnectionCase{"/kept", "Connection: close\r\n", "close", false}));

}  // namespace
}  // namespace http
