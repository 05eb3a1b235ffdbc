#pragma once
// WriteStallWatch: the write time limit of one connection. A client that
// takes no byte of an answer on its way for the whole limit is cut off; one
// that keeps taking bytes, however slowly, never is. From the first write of
// an answer on, the watch looks at the connection every half limit; three
// looks in a row that find a write on its way, no write done since and no
// more bytes acknowledged by the client's side mean a stall. A plain deadline
// per write would cut off a slow reader of a large answer instead.
//
// Internal to the connection, on whose I/O thread every call and the stall
// callback run.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace http {

class WriteStallWatch {
 public:
  // limit zero or less: no watch. on_stall runs once, when a client stalls.
  WriteStallWatch(boost::asio::ip::tcp::socket& socket, std::chrono::nanoseconds limit,
                  std::function<void()> on_stall);

  // Around each write of an answer. `owner` (the connection) is kept alive
  // while a look is due.
  void WriteStarted(const std::shared_ptr<void>& owner);
  void WriteDone();
  // No more looks: the connection closes.
  void Stop();

 private:
  struct Look {
    bool writing = false;
    std::uint64_t acknowledged = 0;  // by the client's side, while writing
    std::uint64_t writes_done = 0;
  };

  void Arm(std::shared_ptr<void> owner);
  void OnLook(boost::system::error_code ec, std::shared_ptr<void> owner);

  boost::asio::ip::tcp::socket& socket_;
  const std::chrono::nanoseconds limit_;
  const std::function<void()> on_stall_;
  boost::asio::steady_timer timer_;
  std::array<Look, 3> looks_{};
  bool watching_ = false;
  bool stopped_ = false;
  bool writing_ = false;
  std::uint64_t writes_done_ = 0;
};

}  // namespace http
