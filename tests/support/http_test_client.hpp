#pragma once
// Test helpers: a raw HTTP/1.1 client over one TCP connection that sends
// exactly the bytes a test gives and reads answers whole or chunk by chunk,
// and a server running on a free loopback port.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "http/headers.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace http::testing {

// Long enough for any machine; reaching it means the awaited event never came.
constexpr auto kPatience = std::chrono::seconds(30);

struct Answer {
  int status = 0;
  Headers headers;
  std::string body;
};

class TestClient {
 public:
  // receive_buffer: the socket's receive buffer in bytes (SO_RCVBUF, which
  // the system doubles and rounds up to its least); 0: the system's own.
  explicit TestClient(std::uint16_t port, int receive_buffer = 0);
  ~TestClient();

  void Send(std::string_view bytes);
  // A request with a Host header, the extra header lines ("Name: value\r\n" each)
  // and, when there is a body, its Content-Length.
  void SendRequest(std::string_view method, std::string_view target, std::string_view body = {},
                   std::string_view extra_headers = {});
  // A whole answer; a chunked body is joined.
  Answer Read();
  // The status and headers of an answer whose body is read with ReadChunk.
  Answer ReadHead();
  // The next chunk of a chunked body, as sent; nullopt at the last chunk.
  std::optional<std::string> ReadChunk();
  // Everything up to the server's end of the connection.
  std::string ReadToEnd();
  // At most `count` bytes of the answer, as one read takes them: fewer when
  // fewer have come, none at the end of the connection.
  std::string ReadAtMost(std::size_t count);
  // Waits for input, up to kPatience: true when the server closed the
  // connection instead of sending.
  bool ServerClosed();
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
Answer Fetch(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body = {},
             std::string_view extra_headers = {});

bool CanConnect(std::uint16_t port);

// A server on 127.0.0.1 and a free port, serving on its own thread.
class RunningServer {
 public:
  explicit RunningServer(HandlerFunc handler, ServerSettings settings = {},
                         core::Context run_ctx = core::Context::Background(),
                         Server::NonBlockingFunc non_blocking = {}, Server::StreamsBodyFunc streams_body = {});
  // Serves the router as the service does: routes that never block on the
  // I/O threads, routes that stream their body with it unread. The router
  // must outlive the server.
  explicit RunningServer(const Router& router, ServerSettings settings = {});
  ~RunningServer();

  std::uint16_t port() const { return port_; }
  // Shuts the server down and waits for Start to return; Shutdown's result.
  core::Error Stop(const core::Context& ctx = core::Context::Background());
  // What Start returned; valid after Stop.
  core::Error StartResult();
  // False when Start has not returned within kPatience.
  bool WaitUntilStartReturns() const;
  std::vector<std::string> Faults() const;

 private:
  Server server_;
  std::uint16_t port_ = 0;
  std::shared_future<core::Error> started_;
  std::optional<core::Error> start_result_;
  mutable std::mutex mu_;
  std::vector<std::string> faults_;
};

// A one-time signal between a handler and a test.
class Gate {
 public:
  Gate() : gate_(core::WithCancel(core::Context::Background())) {}
  void Open() const { gate_.second(); }
  // False when the gate stayed shut for kPatience.
  bool Wait() const { return gate_.first.WaitFor(kPatience); }

 private:
  std::pair<core::Context, core::CancelFunc> gate_;
};

}  // namespace http::testing
