#include "amqp/log_shipping.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "amqp/errors.hpp"
#include "core/abort.hpp"
#include "logging/output.hpp"
#include "logging/rotating_file.hpp"
#include "logging/standard_output.hpp"
#include "logging/system_logger.hpp"
#include "remote/backoff.hpp"

namespace amqp {
namespace {

constexpr const char* kExchangeName = "logstash";

// The opt-out marker; records logged with it are not shipped.
const core::ContextKey<std::monostate> kLogsDisabled;

// Unconfirmed publications at most: enough to keep the broker busy, few
// enough that the socket's buffers take them while the broker reads nothing
// (a memory alarm blocks publishers), so the connection's thread never waits
// on a write.
constexpr std::size_t kMaxUnconfirmed = 2048;
// Once the window is full, the thread publishes again when half of it is
// confirmed: fewer, larger hand-overs, and one wake-up per half window.
constexpr std::size_t kResumeAt = kMaxUnconfirmed / 2;
constexpr std::chrono::seconds kSetUpMaxWait{15};
// What RabbitMQ closes a channel with on a message above its size limit.
constexpr int kPreconditionFailed = 406;

// The line, or, above the largest the broker is sure to take, its beginning
// (never cut inside a UTF-8 sequence) and a marker with its length.
std::string Shippable(std::string_view line) {
  if (line.size() <= RabbitmqHook::kMaxLineBytes) return std::string(line);
  const std::string marker = fmt::format(" [cut: the line had {} bytes]\n", line.size());
  std::size_t keep = RabbitmqHook::kMaxLineBytes - marker.size();
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  std::string cut;
  cut.reserve(keep + marker.size());
  cut.append(line.substr(0, keep)).append(marker);
  return cut;
}

}  // namespace

ExchangeParams LogsExchange() { return {.name = kExchangeName, .kind = "topic"}; }

core::Context WithoutShipping(const core::Context& ctx) { return core::WithValue(ctx, kLogsDisabled, {}); }

bool ShippingDisabled(const core::Context& ctx) { return ctx.Value(kLogsDisabled) != nullptr; }

RabbitmqHook::RabbitmqHook(std::shared_ptr<Connection> connection, std::string key, std::size_t queue_capacity,
                           std::shared_ptr<ShippingCounts> counts)
    : connection_(std::move(connection)),
      key_(std::move(key)),
      capacity_(queue_capacity),
      shared_(std::make_shared<Shared>(queue_capacity, std::move(counts))) {}

core::Result<std::shared_ptr<RabbitmqHook>> RabbitmqHook::Start(std::shared_ptr<Connection> connection,
                                                                std::string key, std::size_t queue_capacity,
                                                                std::shared_ptr<ShippingCounts> counts) {
  std::shared_ptr<RabbitmqHook> hook(
      new RabbitmqHook(std::move(connection), std::move(key), queue_capacity, std::move(counts)));
  auto channel = hook->SetUp();
  if (!channel) return channel.error();
  hook->shipper_ = std::thread([hook = hook.get(), channel = *channel] { hook->Ship(channel); });
  return hook;
}

RabbitmqHook::~RabbitmqHook() {
  {
    // Under the lock the shipper waits with, so that the stop cannot fall
    // between its look at the stop and its wait.
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  stop_.second();
  shared_->changed.notify_all();
  if (shipper_.joinable()) shipper_.join();
  Flush();
}

core::Error RabbitmqHook::Fire(logging::Record& record) {
  if (record.context && ShippingDisabled(*record.context)) return {};
  logging::FormattedLine line(record);
  if (line.error()) return core::Wrap("logs RabbitmqHook Fire Format failed", line.error());
  std::string body = Shippable(line.text());
  bool first_waiting = false;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->outbox.Add(std::move(body))) {
      shared_->counts->dropped_queue_full.fetch_add(1);
      if (shared_->dropped_queue_full++ == 0) {
        ReportLine("Failed to fire hook: log shipping queue full: dropping records until the broker catches up");
      }
      return {};
    }
    first_waiting = shared_->outbox.waiting() == 1;
    shared_->CountHeldLocked();
  }
  // With lines waiting before this one the shipping thread is publishing, or
  // waits for confirms that will wake it: no wake-up per log call.
  if (first_waiting) shared_->changed.notify_all();
  return {};
}

core::Result<std::shared_ptr<Channel>> RabbitmqHook::SetUp() {
  auto channel = connection_->Channel();
  if (!channel) return core::Wrap("log shipping: open a channel", channel.error());
  if (core::Error err = (*channel)->ExchangeDeclare(LogsExchange())) {
    return core::Wrap("log shipping: declare the exchange logstash", err);
  }
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed.reset();
  }
  // The handlers hold what they touch: the connection may outlive the hook.
  ConfirmHandlers handlers{
      .confirmed =
          [shared = shared_](std::uint64_t tag, bool multiple, bool ack) {
            {
              std::lock_guard lock(shared->mu);
              const std::size_t acknowledged = shared->outbox.Confirm(tag, multiple, ack);
              shared->suspects -= std::min(shared->suspects, acknowledged);
              shared->counts->delivered.fetch_add(acknowledged);
              shared->CountHeldLocked();
              if (shared->outbox.unconfirmed() > kResumeAt) return;  // nobody waits for this
            }
            shared->changed.notify_all();
          },
      .closed =
          [shared = shared_](const core::Error& why) {
            {
              std::lock_guard lock(shared->mu);
              shared->closed = why;
            }
            shared->changed.notify_all();
          },
  };
  if (core::Error err = (*channel)->Confirm(std::move(handlers))) return core::Wrap("log shipping: turn confirms on", err);
  return channel;
}

std::shared_ptr<Channel> RabbitmqHook::SetUpAgain() {
  auto backoff = remote::NewBackoff(kSetUpMaxWait, {remote::BackoffWithLogger(nullptr)});
  for (;;) {
    if (backoff->BackoffRetry(stop_.first)) return nullptr;
    auto channel = SetUp();
    if (channel) return *channel;
    ReportLine(fmt::format("log shipping: cannot set up a channel, trying again: {}", channel.error()));
  }
}

void RabbitmqHook::Ship(std::shared_ptr<Channel> channel) {
  for (;;) {
    std::optional<core::Error> closed = PublishWhileOpen(*channel);
    if (!closed) return;  // stopped: the channel closes with its last handle
    channel.reset();
    Requeue(*closed);
    channel = SetUpAgain();
    if (!channel) return;
  }
}

std::optional<core::Error> RabbitmqHook::PublishWhileOpen(Channel& channel) {
  // After a failed publication the channel is closed, or about to be: only
  // its close, which says why, is worth waiting for.
  bool failed = false;
  for (;;) {
    std::vector<std::string_view> bodies;
    {
      std::unique_lock lock(shared_->mu);
      // One suspect at a time, alone in flight.
      const auto careful = [&] { return shared_->suspects > 0; };
      shared_->changed.wait(lock, [&] {
        return shared_->stop || shared_->closed ||
               (!failed && shared_->outbox.waiting() > 0 &&
                shared_->outbox.unconfirmed() <= (careful() ? 0 : kResumeAt));
      });
      if (shared_->stop) return std::nullopt;
      if (shared_->closed) return *shared_->closed;
      bodies = shared_->outbox.Publish(careful() ? 1 : kMaxUnconfirmed - shared_->outbox.unconfirmed());
    }
    ReportQueueFullDrops(false);
    // The views stay valid meanwhile: confirmations of this channel are
    // handled on the connection's thread, which is busy publishing them.
    failed = static_cast<bool>(channel.PublishBatch(kExchangeName, key_, bodies));
  }
}

void RabbitmqHook::Requeue(const core::Error& why) {
  const Exception* refusal = core::As<Exception>(why);
  const bool precondition_failed = refusal && refusal->code() == kPreconditionFailed;
  bool refused = false;
  {
    std::lock_guard lock(shared_->mu);
    LogOutbox& outbox = shared_->outbox;
    // One suspect alone in flight: the refusal was its own.
    refused = precondition_failed && shared_->suspects > 0 && outbox.unconfirmed() == 1;
    if (precondition_failed && shared_->suspects == 0) shared_->suspects = outbox.unconfirmed();
    outbox.Requeue();
    if (refused) {
      outbox.DropOldest();
      --shared_->suspects;
      shared_->counts->dropped_too_large.fetch_add(1);
      shared_->CountHeldLocked();
    }
  }
  shared_->changed.notify_all();
  if (refusal) ReportLine(fmt::format("log shipping: the broker closed the channel, opening another: {}", why));
  if (refused) ReportDropped(1, fmt::format("refused by the broker: {}", why));
}

void RabbitmqHook::ReportQueueFullDrops(bool finally) {
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(shared_->mu);
    // Once the queue is half empty again, so that a long overload gives one
    // report rather than one per record shipped.
    const LogOutbox& outbox = shared_->outbox;
    if (!finally && outbox.waiting() + outbox.unconfirmed() > capacity_ / 2) return;
    std::swap(dropped, shared_->dropped_queue_full);
  }
  if (dropped) ReportDropped(dropped, "queue full");
}

void RabbitmqHook::ReportDropped(std::uint64_t count, std::string_view why) {
  ReportLine(fmt::format("Failed to fire hook: log shipping dropped {} record{}: {}", count, count == 1 ? "" : "s", why));
}

void RabbitmqHook::ReportLine(std::string_view text) {
  const std::string line = fmt::format("{}\n", text);
  [[maybe_unused]] auto written = write(STDERR_FILENO, line.data(), line.size());
}

void RabbitmqHook::Flush() {
  ReportQueueFullDrops(true);
  std::size_t unshipped = 0;
  {
    std::lock_guard lock(shared_->mu);
    unshipped = shared_->outbox.waiting() + shared_->outbox.unconfirmed();
  }
  if (unshipped) ReportDropped(unshipped, "not confirmed by the broker when logging ended");
}

void RabbitmqHook::Drain(const core::Context& ctx) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(shared_->mu);
    shared_->changed.notify_all();
  });
  std::unique_lock lock(shared_->mu);
  shared_->changed.wait(lock, [&] { return shared_->outbox.empty() || ctx.Done(); });
}

std::shared_ptr<RabbitmqHook> InitializeSystemLogger(const std::string& logPath, std::string_view serviceName,
                                                     std::string_view version, std::uint32_t level,
                                                     std::shared_ptr<Connection> connection,
                                                     std::uint64_t instanceID, std::size_t queueCapacity,
                                                     std::shared_ptr<ShippingCounts> counts) {
  auto hook = RabbitmqHook::Start(std::move(connection), fmt::format("logstash.{}.system", serviceName), queueCapacity,
                                  std::move(counts));
  if (!hook) throw core::Abort("Fail to initialize logPublisher, error: " + hook.error().Text());
  logging::Destinations destinations{std::make_shared<logging::RotatingFile>(logPath),
                                     std::make_shared<logging::StandardOutput>(), *hook};
  logging::System().ReplaceEntry(
      logging::NewSystemLogger(serviceName, instanceID, version, level, std::move(destinations)));
  return *hook;
}

}  // namespace amqp
