#include "amqp/log_shipping.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "core/abort.hpp"
#include "logging/output.hpp"
#include "logging/rotating_file.hpp"
#include "logging/standard_output.hpp"
#include "logging/system_logger.hpp"

namespace amqp {
namespace {

// The opt-out marker; the hook sets it on the context it publishes under.
const core::ContextKey<std::monostate> kLogsDisabled;

}  // namespace

ExchangeParams LogsExchange() { return {.name = "logstash", .kind = "topic"}; }

core::Result<std::shared_ptr<Publisher>> NewLogsPublisher(std::shared_ptr<Connection> connection) {
  auto publisher = NewPublisher(std::move(connection), LogsExchange(),
                                {PublisherWithRetries(), PublisherWithLogger(LoggerConfig{})});
  if (!publisher) return core::Wrap("tools logs_producer NewLogsPublisher LogsPublisher failed", publisher.error());
  return publisher;
}

core::Context WithoutShipping(const core::Context& ctx) { return core::WithValue(ctx, kLogsDisabled, {}); }

bool ShippingDisabled(const core::Context& ctx) { return ctx.Value(kLogsDisabled) != nullptr; }

RabbitmqHook::RabbitmqHook(std::shared_ptr<Publisher> publisher, std::string key, std::size_t queue_capacity)
    : publisher_(std::move(publisher)), key_(std::move(key)), capacity_(queue_capacity) {
  shipper_ = std::thread([this] { Ship(); });
}

RabbitmqHook::~RabbitmqHook() {
  {
    // Under the lock the shipper waits with, so that the stop cannot fall
    // between its look at the stop and its wait.
    std::lock_guard lock(mu_);
    stop_.second();
  }
  changed_.notify_all();
  shipper_.join();
  Flush();
}

core::Error RabbitmqHook::Fire(logging::Record& record) {
  if (record.context && ShippingDisabled(*record.context)) return {};
  logging::FormattedLine line(record);
  if (line.error()) return core::Wrap("logs RabbitmqHook Fire Format failed", line.error());
  std::lock_guard lock(mu_);
  if (queue_.size() >= capacity_) {
    if (dropped_queue_full_++ == 0) ReportLine("log shipping queue full: dropping records until the broker catches up");
    return {};
  }
  queue_.push_back({std::string(line.text()),
                    WithoutShipping(record.context ? *record.context : core::Context::Background())});
  changed_.notify_all();
  return {};
}

void RabbitmqHook::Ship() {
  const core::Context& stop = stop_.first;
  for (;;) {
    Queued next{.body = {}, .ctx = core::Context::Background()};
    {
      std::unique_lock lock(mu_);
      publishing_ = false;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !queue_.empty() || stop.Done(); });
      if (stop.Done()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      publishing_ = true;
    }
    ReportQueueFullDrops(false);
    // Ends with the record's context, or when the hook goes.
    auto [ctx, cancel] = core::WithCancel(next.ctx);
    core::Subscription stopping = stop.OnDone(cancel);
    core::Error err = publisher_->Publish(ctx, key_, false, false, {.body = std::move(next.body)});
    cancel();
    if (err) ReportDropped(1, core::Wrap("logs RabbitmqHook Fire Publish failed", err).Text());
  }
}

void RabbitmqHook::ReportQueueFullDrops(bool finally) {
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    // Once the queue is half empty again, so that a long overload gives one
    // report rather than one per record shipped.
    if (!finally && queue_.size() > capacity_ / 2) return;
    std::swap(dropped, dropped_queue_full_);
  }
  if (dropped) ReportDropped(dropped, "queue full");
}

void RabbitmqHook::ReportDropped(std::uint64_t count, std::string_view why) {
  ReportLine(fmt::format("log shipping dropped {} record{}: {}", count, count == 1 ? "" : "s", why));
}

void RabbitmqHook::ReportLine(std::string_view text) {
  const std::string line = fmt::format("Failed to fire hook: {}\n", text);
  [[maybe_unused]] auto written = write(STDERR_FILENO, line.data(), line.size());
}

void RabbitmqHook::Flush() {
  ReportQueueFullDrops(true);
  std::size_t unshipped = 0;
  {
    std::lock_guard lock(mu_);
    unshipped = queue_.size() + (publishing_ ? 1 : 0);
  }
  if (unshipped) ReportDropped(unshipped, "not yet shipped when logging ended");
}

void RabbitmqHook::Drain(const core::Context& ctx) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return (queue_.empty() && !publishing_) || ctx.Done(); });
}

std::shared_ptr<RabbitmqHook> InitializeSystemLogger(const std::string& logPath, std::string_view serviceName,
                                                     std::string_view version, std::uint32_t level,
                                                     std::shared_ptr<Connection> connection,
                                                     std::uint64_t instanceID) {
  auto publisher = NewLogsPublisher(std::move(connection));
  if (!publisher) throw core::Abort("Fail to initialize logPublisher, error: " + publisher.error().Text());
  auto hook = std::make_shared<RabbitmqHook>(*publisher, fmt::format("logstash.{}.system", serviceName));
  logging::Destinations destinations{std::make_shared<logging::RotatingFile>(logPath),
                                     std::make_shared<logging::StandardOutput>(), hook};
  logging::System().ReplaceEntry(
      logging::NewSystemLogger(serviceName, instanceID, version, level, std::move(destinations)));
  return hook;
}

}  // namespace amqp
