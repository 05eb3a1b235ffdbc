#pragma once
// PublishWindow: the log lines published on the current channel and not yet
// settled by the broker, in publication order, numbered as the channel
// numbers them (from 1). Pure bookkeeping: what becomes of a line once it is
// published.
//
// A line the broker acknowledges is delivered, unless it came back first
// (basic.return: nothing was bound to receive it) or the broker nacked it:
// then it failed, and nothing more is published until every line of the
// window is settled. The window then starts again (Rewind) from the first
// line not delivered: that line and every one after it are published again,
// in order, so that no line overtakes another on the way to the broker; the
// later ones already delivered arrive twice and are not counted again. A
// channel that closes rewinds the same way.
//
//   PublishWindow window;
//   auto bodies = window.Publish(spool.Read(512, 1 << 20));   // the shipping thread
//   channel->PublishBatch("logstash", key, true, bodies);
//   window.Returned(body);                                    // the broker's returns
//   window.Confirm(tag, multiple, ack);                       // and confirms
//   if (auto head = window.TakeReleased()) spool.Release(*head);
//   if (window.failed() && window.settled()) spool.Rewind(*window.Rewind(kSameChannel).from);
//
// Not thread-safe: its owner guards it. The views Publish gives stay valid
// until their lines are settled.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "amqp/log_spool.hpp"

namespace amqp {

class PublishWindow {
 public:
  // What a rewind found.
  struct Restart {
    std::optional<SpoolPosition> from;  // the first line to publish again; none for an empty window
    std::size_t returned = 0;           // lines the broker returned
    std::size_t nacked = 0;
    std::size_t again = 0;              // lines to be published again
    // The lines to publish again, with their positions, for the owner to
    // tell which are still in the spool.
    std::vector<SpoolPosition> not_delivered;
  };

  // The lines, now the channel's next publications; views of their bodies.
  std::vector<std::string_view> Publish(std::vector<SpooledLine> lines);
  // The broker returned a publication with this body: the first line in
  // flight with it, after the last one returned (returns come in order).
  void Returned(std::string_view body);
  // Settles the publication numbered `tag` (with `multiple`, every earlier
  // one too). Returns the lines delivered by it for the first time.
  std::size_t Confirm(std::uint64_t tag, bool multiple, bool ack);
  // The position before which every line is delivered, when it moved since
  // the last call.
  std::optional<SpoolPosition> TakeReleased();
  // The one line in flight is given up (the broker refuses it): it counts as
  // settled, not as delivered.
  void GiveUpFirst();
  // Where the next publications of the channel are numbered from: on the
  // same channel after the ones made, on a new one from 1.
  enum class Numbering { kSameChannel, kNewChannel };
  // The lines of the window go again: where to start, and what happened.
  Restart Rewind(Numbering numbering);

  bool has_released() const { return released_.has_value(); }
  bool failed() const { return failures_ > 0; }
  bool settled() const { return in_flight_ == 0; }
  std::size_t size() const { return lines_.size(); }
  std::size_t in_flight() const { return in_flight_; }
  std::size_t bytes() const { return bytes_; }

 private:
  enum class State { kInFlight, kReturnedInFlight, kDelivered, kReturned, kNacked };
  struct Line {
    SpoolPosition at;
    SpoolPosition next;
    std::string body;
    State state = State::kInFlight;
  };

  // Takes the delivered lines off the front.
  void PopDelivered();

  std::deque<Line> lines_;
  std::uint64_t first_tag_ = 1;
  std::uint64_t next_return_tag_ = 1;
  std::size_t in_flight_ = 0;
  std::size_t failures_ = 0;
  std::size_t bytes_ = 0;
  std::optional<SpoolPosition> released_;
  // Lines delivered before a rewind that are published again: their second
  // acknowledgement is no delivery.
  std::set<SpoolPosition> delivered_before_;
};

}  // namespace amqp
