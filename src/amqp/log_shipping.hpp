#pragma once
// Log shipping: once the service is registered, every record of the system
// logger is also published to the broker's "logstash" topic exchange under
// the routing key "logstash.<service>.system", where the platform's log
// collection picks it up.
//
// A log call never waits on the broker. The hook formats the record and
// queues it; one shipping thread publishes the queue in order, retrying on
// the back-off while the broker is away. The queue is bounded so that a slow
// or absent broker cannot hold up a log call or grow memory without limit:
// when it is full, records are dropped (they still reach the file and
// standard output) and the drop is reported on standard error with a count.
// A record whose context ends while it waits is dropped and reported the
// same way; records logged with a context that never ends are delivered once
// the broker is back.
//
//   auto shipping = amqp::InitializeSystemLogger(path, "database-oracle", version, level, connection, id);
//   ...
//   shipping->Drain(ctx);   // at the stop, before the connection closes

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "amqp/connection.hpp"
#include "amqp/publisher.hpp"
#include "core/context.hpp"
#include "logging/hook.hpp"

namespace amqp {

// The exchange of the log records.
ExchangeParams LogsExchange();

// A publisher on LogsExchange() that retries and writes no lines of its own,
// so that shipping never feeds itself.
core::Result<std::shared_ptr<Publisher>> NewLogsPublisher(std::shared_ptr<Connection> connection);

// A context whose records are written to the file and standard output only.
core::Context WithoutShipping(const core::Context& ctx);
bool ShippingDisabled(const core::Context& ctx);

class RabbitmqHook final : public logging::Hook {
 public:
  static constexpr std::size_t kDefaultQueueCapacity = 10000;

  RabbitmqHook(std::shared_ptr<Publisher> publisher, std::string key,
               std::size_t queue_capacity = kDefaultQueueCapacity);
  // Stops shipping; what is still queued is reported as dropped.
  ~RabbitmqHook() override;
  RabbitmqHook(const RabbitmqHook&) = delete;
  RabbitmqHook& operator=(const RabbitmqHook&) = delete;

  logging::LevelSet Levels() const override { return logging::LevelSet::All(); }
  // Formats and queues the record; never waits for the broker.
  core::Error Fire(logging::Record& record) override;
  // Reports what could not be shipped yet; called when the process ends.
  void Flush() override;

  // Waits until every queued record has been published or dropped, or ctx ends.
  void Drain(const core::Context& ctx);

 private:
  struct Queued {
    std::string body;
    core::Context ctx;
  };

  void Ship();
  // "Failed to fire hook: log shipping dropped <count> record(s): <why>" on standard error.
  static void ReportDropped(std::uint64_t count, std::string_view why);
  // One line on standard error, beside the logger's own reports of failed destinations.
  static void ReportLine(std::string_view text);
  // Reports the records the full queue dropped: when the queue has room
  // again, or `finally`, whatever its state.
  void ReportQueueFullDrops(bool finally);

  const std::shared_ptr<Publisher> publisher_;
  const std::string key_;
  const std::size_t capacity_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  bool publishing_ = false;  // a record has been taken and is being published
  std::uint64_t dropped_queue_full_ = 0;

  // Ends the publication in progress when the hook goes.
  const std::pair<core::Context, core::CancelFunc> stop_{core::WithCancel(core::Context::Background())};
  std::thread shipper_;
};

// Installs the shipping stage of the system logger: the rotating file at
// logPath, standard output and the broker, every record carrying instanceID.
// Aborts the calling task with "Fail to initialize logPublisher, error: ..."
// when the log publisher cannot be made.
std::shared_ptr<RabbitmqHook> InitializeSystemLogger(const std::string& logPath, std::string_view serviceName,
                                                     std::string_view version, std::uint32_t level,
                                                     std::shared_ptr<Connection> connection,
                                                     std::uint64_t instanceID);

}  // namespace amqp
