#include "amqp/publisher.hpp"

#include <fmt/format.h>

#include "amqp/headers_carrier.hpp"
#include "remote/backoff.hpp"
#include "tracing/propagation.hpp"

namespace amqp {

PublisherOption PublisherWithRetries() {
  return [](PublisherSettings& settings) { settings.retry_publish = true; };
}

PublisherOption PublisherWithMaxTimeout(std::chrono::nanoseconds max_timeout) {
  return [max_timeout](PublisherSettings& settings) { settings.max_timeout = max_timeout; };
}

PublisherOption PublisherWithLogger(LoggerConfig config) {
  return [config = std::move(config)](PublisherSettings& settings) { settings.logger = config; };
}

PublisherOption PublisherWithTraceInjection() {
  return [](PublisherSettings& settings) { settings.with_trace_injection = true; };
}

PublisherOption PublisherWithQueue(QueueParams queue, std::string binding_key) {
  return [queue = std::move(queue), binding_key = std::move(binding_key)](PublisherSettings& settings) {
    settings.queue = queue;
    settings.binding_key = binding_key;
  };
}

Publisher::Publisher(std::shared_ptr<Connection> conn, ExchangeParams exchange, PublisherSettings settings)
    : conn_(std::move(conn)), exchange_(std::move(exchange)), settings_(std::move(settings)) {}

Publisher::~Publisher() {
  Close();
}

std::shared_ptr<Channel> Publisher::CurrentChannel() const {
  std::lock_guard lock(ch_mu_);
  return ch_;
}

core::Error Publisher::DeclareAndBind(Channel& channel) {
  if (core::Error err = channel.ExchangeDeclare(exchange_)) {
    return core::Wrap("tools rabbitmq Publisher declareAndBind ExchangeDeclare failed", err);
  }
  if (!settings_.queue) return {};
  auto queue = channel.QueueDeclare(*settings_.queue);
  if (!queue) return core::Wrap("tools rabbitmq Publisher declareAndBind QueueDeclare failed", queue.error());
  if (core::Error err = channel.QueueBind(*queue, settings_.binding_key, exchange_.name, {})) {
    return core::Wrap("tools rabbitmq Publisher declareAndBind QueueBind failed", err);
  }
  return {};
}

core::Error Publisher::PrepareChannel() {
  auto channel = conn_->Channel();
  if (!channel) {
    {
      std::lock_guard lock(ch_mu_);
      ch_ = nullptr;
    }
    return core::Wrap("tools rabbitmq Publisher prepareChannelAndTransport newChannel failed",
                      core::Wrap("tools rabbitmq Publisher newChannel Channel failed", channel.error()));
  }
  {
    std::lock_guard lock(ch_mu_);
    ch_ = *channel;
  }
  if (core::Error err = DeclareAndBind(**channel)) {
    return core::Wrap("tools rabbitmq Publisher prepareChannelAndTransport declareAndBind failed", err);
  }
  return {};
}

void Publisher::Start() {
  watcher_ = std::thread([this] { Watch(); });
}

void Publisher::Watch() {
  const remote::Logger& log = *settings_.logger.logger;
  // The watcher's lines belong to no request.
  const core::Context background = core::Context::Background();
  for (;;) {
    Listener closed = conn_->NotifyClose(NewListener());
    Listener reconnected = conn_->NotifyReconnect(NewListener());
    core::Error notice;
    const int fired = core::Select(
        watch_.first, core::OnReceive(closed, [&](std::optional<core::Error> err) { notice = err.value_or(core::Error()); }),
        core::OnReceive(reconnected, [&](std::optional<core::Error> err) { notice = err.value_or(core::Error()); }));
    if (fired < 0) break;  // stopped
    if (fired == 0) {
      if (notice) log.ErrorfWithCtx(background, "tools rabbitmq Publisher watchReconnect NotifyClose failed: {}", notice);
      break;
    }
    if (notice) {
      log.ErrorfWithCtx(background, "tools rabbitmq Publisher watchReconnect NotifyReconnect failed: {}", notice);
      break;
    }
    if (core::Error err = PrepareChannel()) {
      log.ErrorfWithCtx(background, "tools rabbitmq Publisher watchReconnect prepareChannelAndTransport failed: {}",
                        err);
      break;
    }
    log.InfofWithCtx(background, "tools rabbitmq Publisher watchReconnect reconnected successfully");
  }
  conn_closed_.store(true);
}

core::Error Publisher::Publish(const core::Context& ctx, std::string_view key, bool mandatory, bool immediate,
                               Publishing message) {
  if (settings_.with_trace_injection) {
    HeadersCarrier carrier(message.headers);
    tracing::Inject(ctx, carrier);
  }
  const remote::Logger& log = *settings_.logger.logger;
  auto backoff = remote::NewBackoff(settings_.max_timeout, {remote::BackoffWithLogger(&log)});
  for (;;) {
    const std::shared_ptr<Channel> channel = CurrentChannel();
    const core::Error err = channel ? channel->Publish(exchange_.name, key, mandatory, immediate, message)
                                    : core::NewError("no channel to publish on");
    if (!err) {
      consecutive_errors_.store(0);
      const LogParams params{exchange_.name, std::string(key)};
      log.InfolnWithCtx(ctx, settings_.logger.formatter ? settings_.logger.formatter(params)
                                                        : fmt::format("{{{} {}}}", params.exchange_name, params.key));
      return {};
    }
    log.WarninglnWithCtx(ctx, fmt::format("tools rabbitmq Publisher Publish failed: {}", err));
    consecutive_errors_.fetch_add(1);
    if (!settings_.retry_publish || conn_closed_.load()) {
      return core::Wrap("tools rabbitmq Publisher Publish retryPublish failed", err);
    }
    if (core::Error wait = backoff->BackoffRetry(ctx)) return core::Wrap("tools rabbitmq Publish BackoffRetry failed", wait);
  }
}

core::Error Publisher::Close() {
  watch_.second();
  {
    std::lock_guard lock(close_mu_);
    if (watcher_.joinable()) watcher_.join();
  }
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(ch_mu_);
    channel.swap(ch_);
  }
  if (!channel || channel->IsClosed()) return {};
  if (core::Error err = channel->Close()) return core::Wrap("rabbitmq Publisher Close Close failed", err);
  return {};
}

core::Result<std::shared_ptr<Publisher>> NewPublisher(std::shared_ptr<Connection> conn, ExchangeParams exchange,
                                                      const std::vector<PublisherOption>& options) {
  PublisherSettings settings;
  for (const PublisherOption& option : options) option(settings);
  if (!settings.logger.logger) settings.logger.logger = &remote::NopLogger();
  auto publisher = std::make_shared<Publisher>(std::move(conn), std::move(exchange), std::move(settings));
  if (core::Error err = publisher->PrepareChannel()) {
    return core::Wrap("tools rabbitmq NewPublisher prepareChannelAndTransport failed", err);
  }
  publisher->Start();
  return publisher;
}

}  // namespace amqp
