#include "amqp/publish_window.hpp"

#include <algorithm>

namespace amqp {

std::vector<std::string_view> PublishWindow::Publish(std::vector<SpooledLine> lines) {
  std::vector<std::string_view> bodies;
  bodies.reserve(lines.size());
  for (SpooledLine& line : lines) {
    bytes_ += line.body.size();
    lines_.push_back({line.at, line.next, std::move(line.body)});
    ++in_flight_;
    // A deque keeps its elements in place as it grows at either end.
    bodies.push_back(lines_.back().body);
  }
  return bodies;
}

void PublishWindow::Returned(std::string_view body) {
  for (std::uint64_t tag = std::max(first_tag_, next_return_tag_); tag - first_tag_ < lines_.size(); ++tag) {
    Line& line = lines_[tag - first_tag_];
    if (line.state != State::kInFlight || line.body != body) continue;
    line.state = State::kReturnedInFlight;
    next_return_tag_ = tag + 1;
    return;
  }
}

std::size_t PublishWindow::Confirm(std::uint64_t tag, bool multiple, bool ack) {
  if (tag < first_tag_ || tag - first_tag_ >= lines_.size()) return 0;  // not of this channel
  const std::uint64_t last = tag - first_tag_;
  std::size_t delivered = 0;
  for (std::uint64_t i = multiple ? 0 : last; i <= last; ++i) {
    Line& line = lines_[i];
    if (line.state == State::kInFlight && ack) {
      line.state = State::kDelivered;
      delivered += delivered_before_.erase(line.at) == 0;
    } else if (line.state == State::kInFlight || line.state == State::kReturnedInFlight) {
      line.state = line.state == State::kReturnedInFlight ? State::kReturned : State::kNacked;
      ++failures_;
    } else {
      continue;
    }
    --in_flight_;
  }
  PopDelivered();
  return delivered;
}

void PublishWindow::PopDelivered() {
  while (!lines_.empty() && lines_.front().state == State::kDelivered) {
    released_ = lines_.front().next;
    bytes_ -= lines_.front().body.size();
    lines_.pop_front();
    ++first_tag_;
  }
  if (released_) delivered_before_.erase(delivered_before_.begin(), delivered_before_.lower_bound(*released_));
}

std::optional<SpoolPosition> PublishWindow::TakeReleased() { return std::exchange(released_, std::nullopt); }

void PublishWindow::GiveUpFirst() {
  if (lines_.empty()) return;
  if (lines_.front().state == State::kInFlight || lines_.front().state == State::kReturnedInFlight) --in_flight_;
  lines_.front().state = State::kDelivered;
  PopDelivered();
}

PublishWindow::Restart PublishWindow::Rewind(Numbering numbering) {
  Restart restart;
  if (!lines_.empty()) restart.from = lines_.front().at;
  for (const Line& line : lines_) {
    restart.returned += line.state == State::kReturned || line.state == State::kReturnedInFlight;
    restart.nacked += line.state == State::kNacked;
    if (line.state == State::kDelivered) {
      delivered_before_.insert(line.at);
    } else {
      restart.not_delivered.push_back(line.at);
    }
  }
  restart.again = lines_.size();
  first_tag_ = numbering == Numbering::kNewChannel ? 1 : first_tag_ + lines_.size();
  next_return_tag_ = first_tag_;
  lines_.clear();
  in_flight_ = failures_ = bytes_ = 0;
  return restart;
}

}  // namespace amqp
