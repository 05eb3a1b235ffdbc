#pragma once
// Log shipping: once the service is registered, every record of the system
// logger is also published to the broker's "logstash" topic exchange under
// the routing key "logstash.<service>.system", where the platform's log
// collection picks it up.
//
// Delivery is at least once, within a bound. A log call never waits on the
// broker: the hook formats the record and queues the line, whatever becomes
// of the request that logged it. One shipping thread publishes whatever is
// queued in one hand-over to the connection's thread, on a channel of its own
// in confirm mode, and a line leaves the queue only once the broker has
// confirmed it. Lines not confirmed when the channel or the connection closes
// are published again, in order, on the next channel (the broker may then see
// a line twice). A channel the broker closes (the exchange deleted, a message
// refused) is opened again, and the exchange declared again, after the retry
// back-off, as after a reconnection, for as long as it takes. A line the
// broker refuses as too large is dropped and counted; lines longer than
// kMaxLineBytes are cut to it with a marker before they are queued.
//
// The queue holds at most `queue_capacity` lines, waiting or unconfirmed, so
// that a slow or absent broker cannot hold every line in memory: past it a
// line is dropped (it still reaches the file and standard output). Every drop
// is counted on standard error: "Failed to fire hook: log shipping dropped
// <n> record(s): <why>".
//
//   auto shipping = amqp::InitializeSystemLogger(path, "database-oracle", version, level, connection, id, 10000);
//   ...
//   shipping->Drain(ctx);   // at the stop, before the connection closes

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "amqp/channel.hpp"
#include "amqp/connection.hpp"
#include "amqp/log_outbox.hpp"
#include "core/context.hpp"
#include "logging/hook.hpp"

namespace amqp {

// The exchange of the log records.
ExchangeParams LogsExchange();

// A context whose records are written to the file and standard output only.
core::Context WithoutShipping(const core::Context& ctx);
bool ShippingDisabled(const core::Context& ctx);

// What log shipping has done, for the service's metrics: kept by whoever
// builds the hook, so that the figures exist (at 0) before shipping starts.
struct ShippingCounts {
  std::atomic<std::int64_t> queued{0};      // lines held: waiting, or published and not yet confirmed
  std::atomic<std::uint64_t> delivered{0};  // lines the broker confirmed
  std::atomic<std::uint64_t> dropped_queue_full{0};
  std::atomic<std::uint64_t> dropped_too_large{0};  // refused by the broker
};

class RabbitmqHook final : public logging::Hook {
 public:
  static constexpr std::size_t kDefaultQueueCapacity = 10000;
  // RabbitMQ 4's default largest message, and far below 3's.
  static constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

  // Sets up the first channel (opens it, declares the exchange, turns
  // confirms on) and starts shipping; fails when that set-up fails.
  static core::Result<std::shared_ptr<RabbitmqHook>> Start(
      std::shared_ptr<Connection> connection, std::string key, std::size_t queue_capacity = kDefaultQueueCapacity,
      std::shared_ptr<ShippingCounts> counts = std::make_shared<ShippingCounts>());
  // Stops shipping; what is still queued is reported as dropped.
  ~RabbitmqHook() override;
  RabbitmqHook(const RabbitmqHook&) = delete;
  RabbitmqHook& operator=(const RabbitmqHook&) = delete;

  logging::LevelSet Levels() const override { return logging::LevelSet::All(); }
  // Formats and queues the record; never waits for the broker.
  core::Error Fire(logging::Record& record) override;
  // Reports what could not be shipped yet; called when the process ends.
  void Flush() override;

  // Waits until the broker has confirmed every queued line (or it was
  // dropped), or ctx ends.
  void Drain(const core::Context& ctx);

 private:
  // What the log calls, the shipping thread and the connection's thread share.
  struct Shared {
    Shared(std::size_t capacity, std::shared_ptr<ShippingCounts> counts)
        : outbox(capacity), counts(std::move(counts)) {}
    // Counts the lines held; the caller holds the lock.
    void CountHeldLocked() {
      counts->queued.store(static_cast<std::int64_t>(outbox.waiting() + outbox.unconfirmed()));
    }
    std::mutex mu;
    std::condition_variable changed;
    LogOutbox outbox;
    const std::shared_ptr<ShippingCounts> counts;
    // Why the current channel closed, once it has.
    std::optional<core::Error> closed;
    // Of the lines waiting first, how many were unconfirmed when the broker
    // refused something on the channel: they go one at a time, so that the
    // refused line can be told from the others.
    std::size_t suspects = 0;
    std::uint64_t dropped_queue_full = 0;
    bool stop = false;
  };

  RabbitmqHook(std::shared_ptr<Connection> connection, std::string key, std::size_t queue_capacity,
               std::shared_ptr<ShippingCounts> counts);

  // Opens a channel, declares the exchange and turns confirms on.
  core::Result<std::shared_ptr<Channel>> SetUp();
  // SetUp after the back-off, until it succeeds; none once the hook stops.
  std::shared_ptr<Channel> SetUpAgain();
  void Ship(std::shared_ptr<Channel> channel);
  // Publishes while the channel is open; gives why it closed, none on stop.
  std::optional<core::Error> PublishWhileOpen(Channel& channel);
  // After the channel closed: what was unconfirmed waits again, and a line
  // the broker refused on its own is dropped.
  void Requeue(const core::Error& why);
  // "Failed to fire hook: log shipping dropped <count> record(s): <why>" on standard error.
  static void ReportDropped(std::uint64_t count, std::string_view why);
  // One line on standard error, beside the logger's own reports of failed destinations.
  static void ReportLine(std::string_view text);
  // Reports the records the full queue dropped: when the queue has room
  // again, or `finally`, whatever its state.
  void ReportQueueFullDrops(bool finally);

  const std::shared_ptr<Connection> connection_;
  const std::string key_;
  const std::size_t capacity_;
  const std::shared_ptr<Shared> shared_;

  // Ends the back-off's waits when the hook goes.
  const std::pair<core::Context, core::CancelFunc> stop_{core::WithCancel(core::Context::Background())};
  std::thread shipper_;
};

// Installs the shipping stage of the system logger: the rotating file at
// logPath, standard output and the broker, every record carrying instanceID,
// with at most queueCapacity lines held for the broker. Aborts the calling
// task with "Fail to initialize logPublisher, error: ..." when the first
// channel cannot be set up.
std::shared_ptr<RabbitmqHook> InitializeSystemLogger(const std::string& logPath, std::string_view serviceName,
                                                     std::string_view version, std::uint32_t level,
                                                     std::shared_ptr<Connection> connection,
                                                     std::uint64_t instanceID,
                                                     std::size_t queueCapacity = RabbitmqHook::kDefaultQueueCapacity,
                                                     std::shared_ptr<ShippingCounts> counts =
                                                         std::make_shared<ShippingCounts>());

}  // namespace amqp
