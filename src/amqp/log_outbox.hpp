#pragma once
// LogOutbox: the lines log shipping holds, from the log call that queues one
// until the broker confirms it: first waiting, then published on the current
// channel and not yet confirmed. Bounded over both, so that a slow or absent
// broker cannot hold every line in memory: past the bound a line is refused.
// The lines of a channel that closes before confirming them wait again,
// ahead of the others and in their order, for the next channel.
//
//   LogOutbox outbox(10000);
//   outbox.Add(line);                                   // a log call
//   auto bodies = outbox.Publish(512);                  // the shipping thread
//   channel->PublishBatch("logstash", key, bodies);
//   outbox.Confirm(tag, multiple, ack);                 // the broker's confirms
//
// Not thread-safe: its owner guards it with a lock of its own. The views
// Publish gives stay valid until the lines are confirmed or wait again.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace amqp {

class LogOutbox {
 public:
  explicit LogOutbox(std::size_t capacity) : capacity_(capacity) {}

  // Queues the line; false, leaving it out, when the outbox holds its bound.
  bool Add(std::string line);

  // Up to `max` waiting lines, oldest first, now the channel's next
  // publications, unconfirmed until Confirm settles them.
  std::vector<std::string_view> Publish(std::size_t max);
  // Settles the publication numbered `tag` (and with `multiple` every earlier
  // one): an acknowledged line is done, a lost one waits again, ahead of the
  // lines not yet published. Returns how many lines were acknowledged.
  std::size_t Confirm(std::uint64_t tag, bool multiple, bool ack);
  // The channel has closed: every unconfirmed line waits again, ahead of the
  // others and in its order, and the next channel numbers from 1.
  void Requeue();
  // Leaves out the oldest waiting line (one the broker refuses).
  void DropOldest();

  std::size_t waiting() const { return waiting_.size(); }
  std::size_t unconfirmed() const { return unconfirmed_.size(); }
  bool empty() const { return waiting_.empty() && unconfirmed_.empty(); }

 private:
  enum class State { kUnconfirmed, kAcknowledged, kLost };
  struct Published {
    std::string line;
    State state = State::kUnconfirmed;
  };

  // Takes the settled lines off the front: the lost ones wait again.
  void PopSettled();

  const std::size_t capacity_;
  std::deque<std::string> waiting_;
  // In publication order, numbered from first_tag_ on.
  std::deque<Published> unconfirmed_;
  std::uint64_t first_tag_ = 1;
};

}  // namespace amqp
