#pragma once
// HangUpWatch: while a request's handlers run, notices a client that goes
// away, so that the request's context ends at once (and with it its database
// statement). The socket's readiness alone proves nothing: it may be left
// over from input already read, or come from bytes the client sent after its
// request (the next request, a stray line end), which keep the socket
// readable, so that a hang-up behind them shows only when asked for: such a
// socket is asked every 100 ms until the watch stops.
//
// Internal to the connection, on whose I/O thread every call and the
// callback run.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace http {

class HangUpWatch {
 public:
  explicit HangUpWatch(boost::asio::ip::tcp::socket& socket);

  // Watches until Stop. `owner` (the connection) is kept alive while the
  // watch waits; on_gone runs once the client has hung up, reset or failed.
  void Start(const std::shared_ptr<void>& owner, std::function<void()> on_gone);
  // Cancels whatever waits on the socket: call it when no read or write is on its way.
  void Stop();

 private:
  void WaitForInput(std::shared_ptr<void> owner);
  void OnInput(boost::system::error_code ec, std::uint64_t watch, std::shared_ptr<void> owner);
  void PollLater(std::shared_ptr<void> owner);
  void Gone();

  boost::asio::ip::tcp::socket& socket_;
  boost::asio::steady_timer poll_timer_;
  std::function<void()> on_gone_;
  // Which Start the waits on their way belong to: those of an earlier one are ignored.
  std::uint64_t watch_ = 0;
  bool watching_ = false;
};

}  // namespace http
