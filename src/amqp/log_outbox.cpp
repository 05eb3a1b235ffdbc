#include "amqp/log_outbox.hpp"

#include <algorithm>
#include <iterator>

namespace amqp {

bool LogOutbox::Add(std::string line) {
  if (waiting_.size() + unconfirmed_.size() >= capacity_) return false;
  waiting_.push_back(std::move(line));
  return true;
}

std::vector<std::string_view> LogOutbox::Publish(std::size_t max) {
  std::vector<std::string_view> bodies;
  const std::size_t count = std::min(max, waiting_.size());
  bodies.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    unconfirmed_.push_back({std::move(waiting_.front())});
    waiting_.pop_front();
    // A deque keeps its elements in place as it grows at either end.
    bodies.push_back(unconfirmed_.back().line);
  }
  return bodies;
}

std::size_t LogOutbox::Confirm(std::uint64_t tag, bool multiple, bool ack) {
  if (tag < first_tag_) return 0;
  const std::uint64_t index = tag - first_tag_;
  if (index >= unconfirmed_.size()) return 0;  // not of this channel
  std::size_t acknowledged = 0;
  for (std::uint64_t i = multiple ? 0 : index; i <= index; ++i) {
    if (unconfirmed_[i].state != State::kUnconfirmed) continue;
    unconfirmed_[i].state = ack ? State::kAcknowledged : State::kLost;
    acknowledged += ack;
  }
  PopSettled();
  return acknowledged;
}

void LogOutbox::PopSettled() {
  std::vector<std::string> lost;
  while (!unconfirmed_.empty() && unconfirmed_.front().state != State::kUnconfirmed) {
    if (unconfirmed_.front().state == State::kLost) lost.push_back(std::move(unconfirmed_.front().line));
    unconfirmed_.pop_front();
    ++first_tag_;
  }
  waiting_.insert(waiting_.begin(), std::make_move_iterator(lost.begin()), std::make_move_iterator(lost.end()));
}

void LogOutbox::Requeue() {
  std::vector<std::string> again;
  again.reserve(unconfirmed_.size());
  for (Published& published : unconfirmed_) {
    if (published.state != State::kAcknowledged) again.push_back(std::move(published.line));
  }
  unconfirmed_.clear();
  first_tag_ = 1;
  waiting_.insert(waiting_.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
}

void LogOutbox::DropOldest() {
  if (!waiting_.empty()) waiting_.pop_front();
}

}  // namespace amqp
