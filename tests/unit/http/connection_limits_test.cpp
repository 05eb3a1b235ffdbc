// What a connection may hold and for how long: the time limits of a head and
// of a kept-alive connection's wait, the cap on open connections, and
// accepting when the process runs out of descriptors.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "http_test_client.hpp"

namespace http {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Gate;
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

// At the cap, a new connection takes the place of the one idle longest.
TEST(ConnectionCap, ClosesTheConnectionIdleLongestToMakeRoom) {
  RunningServer server(Ok, {.max_connections = 2});
  TestClient oldest(server.port()), newer(server.port());
  for (TestClient* client : {&oldest, &newer}) {
    client->SendRequest("GET", "/");
    ASSERT_EQ(client->Read().status, 200);
    // The server counts a connection idle once it has written the answer,
    // which the client may read a moment before: well apart, the order of
    // idleness is the test's.
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(testing::Fetch(server.port(), "GET", "/").status, 200);
  EXPECT_TRUE(oldest.ServerClosed());
  newer.SendRequest("GET", "/");
  EXPECT_EQ(newer.Read().status, 200);
}

// A connection with a request on its way is never closed to make room: the
// new caller waits in the backlog until a connection turns idle or ends.
TEST(ConnectionCap, AcceptingWaitsWhileNoConnectionIsIdle) {
  std::atomic<int> started{0};
  Gate both_started, release;
  RunningServer server(
      [&](RequestContext& c) {
        if (c.request().path == "/busy") {
          if (++started == 2) both_started.Open();
          release.Wait();
        }
        c.Data(200, "text/plain", c.request().path);
      },
      {.max_connections = 2});
  TestClient first(server.port()), second(server.port());
  first.SendRequest("GET", "/busy");
  second.SendRequest("GET", "/busy");
  ASSERT_TRUE(both_started.Wait());

  TestClient caller(server.port());  // the system completes the connection; the server has no room for it
  caller.SendRequest("GET", "/waiting");
  auto answer = std::async(std::launch::async, [&caller] { return caller.Read(); });
  EXPECT_EQ(answer.wait_for(milliseconds(500)), std::future_status::timeout);

  release.Open();
  EXPECT_EQ(first.Read().body, "/busy");
  EXPECT_EQ(second.Read().body, "/busy");
  ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(answer.get().body, "/waiting");
}

// A shutdown ends accepting at once also while it waits for room, and then
// waits for the request in progress.
TEST(ConnectionCap, AShutdownEndsAcceptingThatWaitsForRoom) {
  Gate started, release;
  RunningServer server(
      [&](RequestContext& c) {
        started.Open();
        release.Wait();
        Ok(c);
      },
      {.max_connections = 1});
  TestClient busy(server.port());
  busy.SendRequest("GET", "/");
  ASSERT_TRUE(started.Wait());
  TestClient caller(server.port());                  // waits in the backlog
  std::this_thread::sleep_for(milliseconds(100));  // for the acceptor to find no room

  auto stopped = std::async(std::launch::async, [&server] { return server.Stop(); });
  EXPECT_TRUE(server.WaitUntilStartReturns());
  release.Open();
  EXPECT_EQ(busy.Read().status, 200);
  EXPECT_FALSE(stopped.get());
}

#ifndef SANITIZER_NEEDS_FREE_DESCRIPTORS
// Takes every free descriptor of the process until destroyed.
class DescriptorHog {
 public:
  DescriptorHog() {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd = null; fd >= 0; fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) taken_.push_back(fd);
    error_ = errno;
  }
  ~DescriptorHog() {
    for (const int fd : taken_) ::close(fd);
  }
  int error() const { return error_; }

 private:
  std::vector<int> taken_;
  int error_ = 0;
};

// A socket of the test's own, whose reads wait no longer than kPatience.
class CallerSocket {
 public:
  CallerSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const timeval patience{.tv_sec = std::chrono::seconds(kPatience).count(), .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  }
  ~CallerSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  CallerSocket(const CallerSocket&) = delete;
  CallerSocket& operator=(const CallerSocket&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// Lowers the soft limit on descriptors for a while, so that few run out.
class LowDescriptorLimit {
 public:
  explicit LowDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min(soft, saved_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};
#endif

// A caller that comes while the process has no descriptor left waits in the
// backlog and is served once descriptors are free again: the server goes on
// accepting whatever accepting fails with.
TEST(AcceptErrors, ACallerWhoComesWhileDescriptorsRunOutIsServedOnceTheyAreBack) {
#ifdef SANITIZER_NEEDS_FREE_DESCRIPTORS
  GTEST_SKIP() << "UndefinedBehaviorSanitizer checks a type by writing memory into a pipe, which it cannot open "
                  "without free descriptors: its reports would be false";
#else
  RunningServer server(Ok);
  const CallerSocket caller;
  ASSERT_GE(caller.fd(), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET / HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  {
    LowDescriptorLimit limit(1024);
    DescriptorHog hog;
    ASSERT_EQ(hog.error(), EMFILE);
    // The system completes the connection; the server's accept fails for want of a descriptor.
    ASSERT_EQ(::connect(caller.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::send(caller.fd(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(milliseconds(300));  // several tries of accepting
  }
  std::string answer;
  char piece[4096];
  for (ssize_t n; (n = ::recv(caller.fd(), piece, sizeof(piece), 0)) > 0;) {
    answer.append(piece, static_cast<std::size_t>(n));
  }
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(testing::Fetch(server.port(), "GET", "/").status, 200);
#endif
}

}  // namespace
}  // namespace http
