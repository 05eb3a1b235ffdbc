#pragma once
// Connection: one client connection of the server. It waits for a request,
// reads it, runs the handler chain on a worker thread (or at once, when the
// chain never blocks), writes the answer and, when both sides keep the
// connection, waits for the next one. While a worker runs the chain a watch
// looks at the socket: a client that goes away cancels the request's context
// at once. A request whose route streams its body is handed to a worker as
// soon as its head is read; the handler then pulls the body through the
// connection piece by piece. Every socket operation runs on the connection's
// I/O thread; handler threads that stream hand their reads and writes to it
// and wait for them. Internal to the server: the only place besides
// server.cpp that sees Asio and Beast.
//
// Who may touch what: members marked "I/O thread" only on the connection's
// I/O thread; those marked "handler thread" only on the thread that runs the
// chain, from the moment the I/O thread hands the exchange to it until the
// chain is done (the hand-overs, a post each way, order the accesses).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/context.hpp"
#include "core/worker_pool.hpp"
#include "http/buffered_response.hpp"
#include "http/connection_slots.hpp"
#include "http/hang_up_watch.hpp"
#include "http/request_context.hpp"
#include "http/request_parser.hpp"
#include "http/write_stall_watch.hpp"

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

class Connection;

// What the connections of one server share with it. The settings are fixed
// before the first connection; the rest is thread-safe.
struct ServingState {
  ServingState(core::WorkerPoolLimits handler_limits, std::size_t max_connections, std::function<void()> on_room)
      : slots(max_connections, std::move(on_room)), workers(handler_limits) {}

  HandlerFunc handler;
  std::function<bool(Request&)> non_blocking;  // may be empty
  std::function<bool(Request&)> streams_body;  // may be empty
  std::uint32_t header_limit = 0;
  // Zero: none. The server resolves what its settings leave to read_timeout.
  std::chrono::nanoseconds read_header_timeout{0};
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds idle_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  core::Context requests_parent = core::Context::Background();
  std::function<void(const std::string&)> report_fault;
  ConnectionSlots slots;
  // Declared after the slots: its threads, which may release the last slots, end first.
  core::WorkerPool workers;

  std::mutex mu;
  std::condition_variable connection_ended;
  std::atomic<bool> shutting_down{false};
  std::map<Connection*, std::weak_ptr<Connection>> connections;

  // False once shutting down: the connection is then dropped.
  bool Register(const std::shared_ptr<Connection>& connection);
  void Unregister(Connection* connection);
  std::vector<std::shared_ptr<Connection>> Live();
};

class Connection final : public std::enable_shared_from_this<Connection>, private ResponseSink {
 public:
  Connection(tcp::socket socket, ConnectionSlots::Slot slot, ServingState& state);
  ~Connection();

  void Start();
  // Closes the connection unless a request is on its way: for a graceful
  // shutdown, and to make room for a new connection.
  void CloseIfIdle();
  // For the end of a shutdown's time: ends the context of the request in
  // progress, whose handler may still answer.
  void CancelRequest();
  void ForceClose();

 private:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;
  struct Exchange;
  class BodyStream;
  // kIdle: waiting for the first byte of a request.
  enum class Phase { kIdle, kReading, kHandling, kAnswering, kLingering, kClosed };

  // ResponseSink: called from the handler's thread.
  core::Error SendStreamHead(int status, const Headers& headers) override;
  core::Error SendStreamChunk(std::string_view data) override;
  core::Error EndStream() override;
  bool ClientGone() const override { return closed_ || client_gone_; }

  void AwaitRequest();
  void OnRequestBegins(beast::error_code ec, std::size_t bytes);
  // False when the connection was picked to make room while it was idle.
  bool LeaveIdle();
  // `began`: when the request's first byte came, or the accept for the first request.
  void ReadHead(Clock::time_point began);
  void SetDeadline(Deadline deadline);
  void OnHeader(beast::error_code ec);
  // Reads the body whole now, or hands the request on for its handlers to read it.
  void ReceiveBody();
  void ReadBody();
  void OnReadError(beast::error_code ec);
  void Dispatch(bool streamed);
  // The request no handler thread could take: 503 with Retry-After.
  void AnswerBusy();
  // On the handler's thread: the next piece of a streamed body (possibly
  // empty), none at its end.
  core::Result<std::optional<std::string>> NextBodyPiece();
  void OnBodyEnd();
  // True when the chain faulted.
  bool RunChain(Exchange& exchange);
  // On the handler's thread: whatever throws here is the handler's fault.
  void PrepareAnswer(Exchange& exchange);
  void OnChainDone(bool faulted);
  void AfterAnswer(bool keep_alive, beast::error_code ec);
  bool KeepAlive(const Exchange& exchange, bool answer_allows) const;
  void WatchClient();
  // Answers status and closes.
  void Refuse(std::string_view status);
  void Linger();
  void Drain();
  void Close();
  // On a handler's thread: runs start(done) on the I/O thread and waits
  // until it (or an operation it started) has called done(value) once.
  template <typename T, typename Operation>
  T AwaitOnIoThread(Operation start);
  // On a handler's thread: one write of a streamed answer.
  template <typename StartWrite>
  core::Error WaitForWrite(StartWrite start);

  ServingState& state_;                                 // any thread
  const Clock::time_point accepted_at_ = Clock::now();  // any thread
  // I/O thread; given back once the socket has closed (Close, or the destructor).
  ConnectionSlots::Slot slot_;
  beast::tcp_stream stream_;                         // I/O thread
  WriteStallWatch write_watch_;                      // I/O thread
  HangUpWatch hang_up_watch_;                        // I/O thread
  const std::string remote_;                         // any thread
  Phase phase_ = Phase::kIdle;                       // I/O thread
  std::optional<ConnectionSlots::IdleTicket> idle_;  // I/O thread: while waiting for a request
  Deadline request_deadline_;                        // I/O thread: when reading the request must end
  beast::flat_buffer buffer_;                        // I/O thread
  std::optional<RequestParser> parser_;              // I/O thread
  // Set by the I/O thread before the chain starts and reset after it is
  // done; the handler thread reads it meanwhile.
  std::shared_ptr<Exchange> exchange_;
  std::uint64_t exchanges_ = 0;  // I/O thread
  // The head of the answer on its way, kept for the next one's: the handler
  // thread builds it (the I/O thread, for a request no handler took), the
  // I/O thread sends it once the chain is done, or while the handler waits
  // for a streamed write.
  std::string head_;
  std::string refusal_;                   // I/O thread
  std::atomic<bool> closed_{false};       // any thread
  std::atomic<bool> client_gone_{false};  // any thread
};

}  // namespace http
