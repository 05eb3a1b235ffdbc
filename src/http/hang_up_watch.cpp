#include "http/hang_up_watch.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace http {

namespace {

// How often a socket with bytes waiting in it is asked whether the client hung up.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

}  // namespace

HangUpWatch::HangUpWatch(boost::asio::ip::tcp::socket& socket)
    : socket_(socket), poll_timer_(socket.get_executor()) {}

void HangUpWatch::Start(const std::shared_ptr<void>& owner, std::function<void()> on_gone) {
  ++watch_;
  watching_ = true;
  on_gone_ = std::move(on_gone);
  WaitForInput(owner);
}

void HangUpWatch::Stop() {
  if (!watching_) return;
  watching_ = false;
  ++watch_;
  on_gone_ = nullptr;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  poll_timer_.cancel();
}

void HangUpWatch::WaitForInput(std::shared_ptr<void> owner) {
  socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                     [this, watch = watch_, owner = std::move(owner)](boost::system::error_code ec) mutable {
                       OnInput(ec, watch, std::move(owner));
                     });
}

void HangUpWatch::OnInput(boost::system::error_code ec, std::uint64_t watch, std::shared_ptr<void> owner) {
  if (ec == boost::asio::error::operation_aborted || watch != watch_) return;
  if (!ec) {
    // Looks at what waits in the socket without taking it.
    char next;
    const ssize_t peeked = ::recv(socket_.native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
    // The client sent more already: it waits in the socket.
    if (peeked > 0) return PollLater(std::move(owner));
    const bool nothing_yet = peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    if (nothing_yet) return WaitForInput(std::move(owner));
  }
  Gone();  // end of input, or a reset
}

void HangUpWatch::PollLater(std::shared_ptr<void> owner) {
  poll_timer_.expires_after(kPollInterval);
  poll_timer_.async_wait([this, watch = watch_, owner = std::move(owner)](boost::system::error_code ec) mutable {
    if (ec || watch != watch_) return;
    pollfd socket{.fd = socket_.native_handle(), .events = POLLRDHUP, .revents = 0};
    if (::poll(&socket, 1, 0) <= 0) return PollLater(std::move(owner));
    Gone();  // hung up, reset or failed
  });
}

void HangUpWatch::Gone() {
  watching_ = false;
  ++watch_;
  if (auto on_gone = std::exchange(on_gone_, nullptr)) on_gone();
}

}  // namespace http
