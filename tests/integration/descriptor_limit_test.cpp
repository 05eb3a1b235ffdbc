// The real program at a descriptor limit of 1,024 among more clients than
// that: idle kept-alive connections, and heads that come a byte at a time.
// It answers a health check at once all the while, closes the connections
// idle longest to make room, cuts the slow heads off at the head's time limit
// and the idle connections left at the idle one, and never runs out of
// descriptors.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/descriptors.hpp"
#include "running_service.hpp"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint64_t kDescriptorLimit = 1024;
constexpr int kCap = kDescriptorLimit / 4 * 3;  // the service's own share of its descriptors
constexpr int kIdle = 1200;
constexpr int kSlow = 100;
constexpr seconds kHeadLimit(2);
constexpr seconds kIdleLimit(8);

// One connection on a plain socket: the test holds 1,300 of them at once.
struct Connection {
  int fd = -1;
  Clock::time_point since;  // connected (a slow head) or answered (an idle connection)
  std::optional<Clock::time_point> closed;
};

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(fmt::format("opening a socket failed: {}", std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(fmt::format("connecting to port {} failed: {}", port, std::strerror(error)));
  }
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error(fmt::format("sending failed: {}", std::strerror(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// The status of a health check on the connection, which stays open; 0 when
// the connection ended first.
int CheckHealth(int fd) {
  SendAll(fd, "GET /api/health-check HTTP/1.1\r\nHost: test\r\n\r\n");
  std::string answer;
  char piece[4096];
  for (;;) {
    const std::size_t head_end = answer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t length_at = answer.find("Content-Length: ");
      const std::size_t length = std::stoul(answer.substr(length_at + 16));
      if (answer.size() >= head_end + 4 + length) return std::stoi(answer.substr(9, 3));
    }
    const ssize_t n = ::recv(fd, piece, sizeof(piece), 0);
    if (n <= 0) return 0;
    answer.append(piece, static_cast<std::size_t>(n));
  }
}

// Marks the connections the service has closed, as of now.
void NoteClosed(std::vector<Connection*>& open) {
  std::vector<pollfd> polled;
  for (const Connection* connection : open) polled.push_back({.fd = connection->fd, .events = POLLIN | POLLRDHUP});
  if (::poll(polled.data(), polled.size(), 20) <= 0) return;
  const auto now = Clock::now();
  for (std::size_t i = 0; i < polled.size(); ++i) {
    if (polled[i].revents == 0) continue;
    char byte;
    if (::recv(polled[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) open[i]->closed = now;
  }
  std::erase_if(open, [](const Connection* connection) { return connection->closed.has_value(); });
}

class DescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const core::Error raising = core::RaiseDescriptorLimit();
    if (core::DescriptorLimit() < kIdle + kSlow + 100) {
      GTEST_SKIP() << "the test holds " << kIdle + kSlow << " connections; its descriptor limit is "
                   << core::DescriptorLimit() << " " << raising.Text();
    }
  }

  void TearDown() override {
    for (const Connection& connection : idle_) ::close(connection.fd);
    for (const Connection& connection : slow_) ::close(connection.fd);
  }

  std::vector<Connection> idle_, slow_;
};

TEST_F(DescriptorLimitTest, ACrowdOfIdleAndSlowClientsNeitherStarvesOthersNorRunsTheServiceOutOfDescriptors) {
  RunningService service({{"TESSARONYX_PLUGIN_ORACLE_HTTP_READ_HEADER_TIMEOUT", std::to_string(kHeadLimit.count())},
                          {"TESSARONYX_PLUGIN_ORACLE_HTTP_IDLE_TIMEOUT", std::to_string(kIdleLimit.count())}},
                         FreePort(), {"/usr/bin/prlimit", fmt::format("--nofile={0}:{0}", kDescriptorLimit), "--"});
  ASSERT_TRUE(service.Listening()) << service.process().OutputSoFar();
  ASSERT_THAT(service.process().OutputSoFar(),
              HasSubstr(fmt::format("HTTP server keeps at most {} connections open", kCap)));
  const std::string slow_head = "GET /api/health-check HTTP/1.1\r\nHost: test\r\nX-Pad: " + std::string(1000, 'a');
  Clock::duration health_check_took{};
  {
    KeepDraining draining(service);
    for (int i = 0; i < kIdle; ++i) {
      const int fd = Connect(service.port());
      idle_.push_back({.fd = fd});
      ASSERT_EQ(CheckHealth(fd), 200) << "idle connection " << i;
      idle_.back().since = Clock::now();
    }
    for (int i = 0; i < kSlow; ++i) {
      slow_.push_back({.fd = Connect(service.port()), .since = Clock::now()});
      SendAll(slow_.back().fd, slow_head.substr(0, 1));
    }
    const auto asked = Clock::now();
    const int fresh = Connect(service.port());
    EXPECT_EQ(CheckHealth(fresh), 200);
    health_check_took = Clock::now() - asked;
    ::close(fresh);

    // The connections closed while the crowd came in made room for it.
    std::vector<Connection*> open;
    for (Connection& connection : idle_) open.push_back(&connection);
    for (Connection& connection : slow_) open.push_back(&connection);
    NoteClosed(open);
    for (Connection& connection : idle_) {
      if (connection.closed) connection.closed = connection.since;  // held for no time to speak of
    }
    // The slow heads go on a byte every 100 ms, never to end within the test.
    const auto give_up = Clock::now() + kIdleLimit + seconds(10);
    for (std::size_t sent = 1; !open.empty() && Clock::now() < give_up; ++sent) {
      for (int tick = 0; tick < 5; ++tick) NoteClosed(open);
      for (Connection& slow : slow_) {
        if (!slow.closed && sent < slow_head.size()) ::send(slow.fd, &slow_head[sent], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    ASSERT_TRUE(open.empty()) << open.size() << " connections still open";
    const int last = Connect(service.port());
    EXPECT_EQ(CheckHealth(last), 200);
    ::close(last);
  }

  fmt::print("health check at the crowd's height: {} ms\n",
             std::chrono::duration_cast<milliseconds>(health_check_took).count());
  EXPECT_LT(health_check_took, seconds(1));

  auto held = [](const Connection& connection) { return *connection.closed - connection.since; };
  for (const Connection& slow : slow_) {
    EXPECT_GE(held(slow), kHeadLimit - milliseconds(50));
    EXPECT_LT(held(slow), kHeadLimit + seconds(3));
  }
  const auto [fastest_slow, slowest_slow] = std::minmax_element(
      slow_.begin(), slow_.end(), [&](const Connection& a, const Connection& b) { return held(a) < held(b); });
  fmt::print("slow heads cut off after {} to {} ms\n",
             std::chrono::duration_cast<milliseconds>(held(*fastest_slow)).count(),
             std::chrono::duration_cast<milliseconds>(held(*slowest_slow)).count());

  // The oldest made room. The service counts a connection idle once it has
  // written the answer, which the test may read a moment before it opens the
  // next connection: two neighbours may have become idle in either order.
  std::vector<std::size_t> made_room;
  std::vector<Clock::duration> idle_held;
  for (std::size_t i = 0; i < idle_.size(); ++i) {
    if (held(idle_[i]) == Clock::duration::zero()) {
      made_room.push_back(i);
    } else {
      idle_held.push_back(held(idle_[i]));
      EXPECT_GE(idle_held.back(), kIdleLimit - milliseconds(50)) << "idle connection " << i;
      EXPECT_LT(idle_held.back(), kIdleLimit + seconds(3)) << "idle connection " << i;
    }
  }
  ASSERT_GE(made_room.size(), static_cast<std::size_t>(kIdle + kSlow + 1 - kCap));
  ASSERT_FALSE(idle_held.empty());
  EXPECT_LT(made_room.back(), made_room.size() + 2);
  const auto [fastest_idle, slowest_idle] = std::minmax_element(idle_held.begin(), idle_held.end());
  fmt::print("{} idle connections closed to make room, the last of them number {}; the other {} closed after {} to {} "
             "ms idle\n",
             made_room.size(), made_room.back(), idle_held.size(),
             std::chrono::duration_cast<milliseconds>(*fastest_idle).count(),
             std::chrono::duration_cast<milliseconds>(*slowest_idle).count());

  service.process().Signal(SIGTERM);
  const ProcessResult result = service.process().Wait();
  EXPECT_EQ(result.status, 0) << result.err.substr(0, 8000);
  EXPECT_THAT(result.err, Not(HasSubstr("runtime error")));
}

}  // namespace
}  // namespace testsupport
