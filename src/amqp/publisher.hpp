#pragma once
// Publisher: sends messages to one exchange over the shared Connection. It
// owns one channel, declares its exchange (and, when asked, a queue bound to
// it) on every channel it opens, and follows the connection across
// reconnections by opening a new channel and declaring again. With retries
// on, a failed publication is tried again on the back-off until it succeeds,
// the caller's context ends or the publisher is detached (the connection
// was closed or gave up, or a new channel could not be prepared).
//
//   auto publisher = amqp::NewPublisher(connection, {.name = "events", .kind = "topic"},
//                                       {amqp::PublisherWithRetries()});
//   if (!publisher) return publisher.error();
//   (*publisher)->Publish(ctx, "events.created", false, false, {.body = "..."});
//
// Thread-safe: Publish may be called from many threads at once. No publisher
// confirms: a publication is done when the connection's thread has written it.
// Destroying the publisher stops its watcher and closes its channel.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "amqp/connection.hpp"
#include "amqp/logger.hpp"
#include "amqp/message.hpp"
#include "amqp/params.hpp"

namespace amqp {

struct PublisherSettings {
  bool retry_publish = false;
  std::chrono::nanoseconds max_timeout = std::chrono::seconds(15);
  LoggerConfig logger{&remote::DefaultLogger()};
  bool with_trace_injection = false;
  // A queue declared and bound to the exchange with this key on every channel.
  std::optional<QueueParams> queue;
  std::string binding_key;
};
using PublisherOption = std::function<void(PublisherSettings&)>;

PublisherOption PublisherWithRetries();
PublisherOption PublisherWithMaxTimeout(std::chrono::nanoseconds max_timeout);
// An empty configuration switches the publisher's own lines off.
PublisherOption PublisherWithLogger(LoggerConfig config);
// Writes the caller's trace context into every message's headers.
PublisherOption PublisherWithTraceInjection();
PublisherOption PublisherWithQueue(QueueParams queue, std::string binding_key);

class Publisher {
 public:
  Publisher(std::shared_ptr<Connection> conn, ExchangeParams exchange, PublisherSettings settings);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  core::Error Publish(const core::Context& ctx, std::string_view key, bool mandatory, bool immediate,
                      Publishing message);
  // More than 10 failed attempts since the last success.
  bool Broken() const { return consecutive_errors_.load() > 10; }
  // Stops following the connection, then closes the channel.
  core::Error Close();

 private:
  friend core::Result<std::shared_ptr<Publisher>> NewPublisher(std::shared_ptr<Connection>, ExchangeParams,
                                                              const std::vector<PublisherOption>&);

  core::Error PrepareChannel();
  core::Error DeclareAndBind(Channel& channel);
  void Start();
  void Watch();
  std::shared_ptr<Channel> CurrentChannel() const;

  const std::shared_ptr<Connection> conn_;
  const ExchangeParams exchange_;
  const PublisherSettings settings_;

  mutable std::mutex ch_mu_;
  std::shared_ptr<Channel> ch_;
  std::atomic<std::uint32_t> consecutive_errors_{0};
  std::atomic<bool> conn_closed_{false};

  // The stop signal of the watcher.
  const std::pair<core::Context, core::CancelFunc> watch_{core::WithCancel(core::Context::Background())};
  std::mutex close_mu_;  // Close may come from the owner and from the destructor
  std::thread watcher_;
};

core::Result<std::shared_ptr<Publisher>> NewPublisher(std::shared_ptr<Connection> conn, ExchangeParams exchange,
                                                      const std::vector<PublisherOption>& options = {});

}  // namespace amqp
