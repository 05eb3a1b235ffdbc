#include "http/write_stall_watch.hpp"

#include <algorithm>
#include <utility>

#include "http/acknowledged.hpp"

namespace http {

WriteStallWatch::WriteStallWatch(boost::asio::ip::tcp::socket& socket, std::chrono::nanoseconds limit,
                                 std::function<void()> on_stall)
    : socket_(socket), limit_(limit), on_stall_(std::move(on_stall)), timer_(socket.get_executor()) {}

void WriteStallWatch::WriteStarted(const std::shared_ptr<void>& owner) {
  writing_ = true;
  if (watching_ || stopped_ || limit_ <= std::chrono::nanoseconds::zero()) return;
  watching_ = true;
  Arm(owner);
}

void WriteStallWatch::WriteDone() {
  writing_ = false;
  ++writes_done_;
}

void WriteStallWatch::Stop() {
  stopped_ = true;
  timer_.cancel();
}

void WriteStallWatch::Arm(std::shared_ptr<void> owner) {
  timer_.expires_after(limit_ / 2);
  timer_.async_wait([this, owner = std::move(owner)](boost::system::error_code ec) mutable {
    OnLook(ec, std::move(owner));
  });
}

void WriteStallWatch::OnLook(boost::system::error_code ec, std::shared_ptr<void> owner) {
  if (ec || stopped_) return;
  std::rotate(looks_.begin(), looks_.begin() + 1, looks_.end());
  looks_.back() = {.writing = writing_,
                   .acknowledged = writing_ ? AcknowledgedBytes(socket_.native_handle()) : 0,
                   .writes_done = writes_done_};
  const bool stalled = std::all_of(looks_.begin(), looks_.end(), [this](const Look& look) {
    return look.writing && look.acknowledged == looks_.front().acknowledged &&
           look.writes_done == looks_.front().writes_done;
  });
  if (!stalled) return Arm(std::move(owner));
  on_stall_();
}

}  // namespace http
