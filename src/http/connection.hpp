#pragma once
// Connection: one client connection of the server. It reads a request, runs
// the handler chain on a worker thread (or at once, when the chain never
// blocks), writes the answer and, when both sides keep the connection, reads
// the next one. While a worker runs the chain it watches the socket: a client
// that goes away cancels the request's context at once. A request whose route
// streams its body is handed to a worker as soon as its head is read; the
// handler then pulls the body through the connection piece by piece. Every socket
// operation runs on the connection's I/O thread; handler threads that stream
// hand their writes to it and wait for them. Internal to the server: the only
// place besides server.cpp that sees Asio and Beast.

#include <array>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/context.hpp"
#include "http/buffered_response.hpp"
#include "http/request_context.hpp"
#include "http/request_parser.hpp"
#include "core/worker_pool.hpp"

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

class Connection;

// What the connections of one server share with it.
struct ServingState {
  explicit ServingState(core::WorkerPoolLimits handler_limits) : workers(handler_limits) {}

  HandlerFunc handler;
  std::function<bool(Request&)> non_blocking;  // may be empty
  std::function<bool(Request&)> streams_body;  // may be empty
  std::uint32_t header_limit = 0;
  std::chrono::nanoseconds read_timeout{0};   // zero: none
  std::chrono::nanoseconds write_timeout{0};  // zero: none
  core::Context run_ctx = core::Context::Background();
  std::function<void(const std::string&)> report_fault;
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
  Connection(tcp::socket socket, ServingState& state);
  ~Connection();

  void Start();
  // For a graceful shutdown: closes the connection unless a request is on its way.
  void CloseIfIdle();
  // For the end of a shutdown's time: ends the context of the request in
  // progress, whose handler may still answer.
  void CancelRequest();
  void ForceClose();

 private:
  struct Exchange;
  class BodyStream;
  enum class Phase { kReading, kHandling, kAnswering, kLingering, kClosed };

  // ResponseSink: called from the handler's thread.
  core::Error SendStreamHead(int status, const Headers& headers) override;
  core::Error SendStreamChunk(std::string_view data) override;
  core::Error EndStream() override;
  bool ClientGone() const override { return closed_ || client_gone_; }

  void ReadRequest();
  void OnHeader(beast::error_code ec);
  // Reads the body whole now, or hands the request on for its handlers to read it.
  void ReceiveBody();
  void ReadBody();
  void OnReadError(beast::error_code ec);
  void Dispatch(bool streamed);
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
  void OnClientEvent(std::uint64_t exchange_id, beast::error_code ec);
  // Bytes that wait in the socket (a pipelined request) keep it readable,
  // so a hang-up shows only when asked for: every moment until the exchange ends.
  void PollForHangUp(std::uint64_t exchange_id);
  // Around each write of an answer. From the first on, a watch looks at the
  // connection every half write time limit and closes it when the client took
  // none of an answer on its way for the whole limit.
  void StartWriteWatch();
  void StopWriteWatch();
  void ArmWriteWatch();
  void OnWriteWatch(beast::error_code ec);
  // Answers status and closes; extra_headers: whole lines, each ended by CRLF.
  void Refuse(std::string_view status, std::string_view extra_headers = {});
  void Linger();
  void Drain();
  void Close();
  template <typename StartWrite>
  core::Error WaitForWrite(StartWrite start);

  ServingState& state_;
  beast::tcp_stream stream_;
  net::steady_timer write_watch_;
  struct WriteLook {
    bool writing = false;
    std::uint64_t acknowledged = 0;  // by the client's side, while writing
    std::uint64_t writes_done = 0;
  };
  std::array<WriteLook, 3> write_looks_{};
  bool watching_writes_ = false;
  bool writing_ = false;
  std::uint64_t writes_done_ = 0;
  net::steady_timer hang_up_poll_;
  std::string remote_;
  Phase phase_ = Phase::kReading;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<Exchange> exchange_;
  std::uint64_t exchanges_ = 0;
  // The head of the answer on its way, kept for the next one's.
  std::string head_;
  std::string refusal_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> client_gone_{false};
};

}  // namespace http
