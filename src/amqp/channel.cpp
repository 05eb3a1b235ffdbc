#include "amqp/channel.hpp"

#include "amqp/errors.hpp"
#include "amqp/session.hpp"

namespace amqp {

using detail::Session;

Channel::Channel(std::shared_ptr<detail::ConnectionCore> core, std::uint16_t number,
                 std::shared_ptr<detail::ChannelState> state)
    : core_(std::move(core)), number_(number), state_(std::move(state)) {}

Channel::~Channel() {
  if (state_->Closed()) return;
  core_->Post([number = number_](Session& session) { return session.CloseChannel(number); });
}

bool Channel::IsClosed() const { return state_->Closed(); }

core::Error Channel::Run(const std::function<core::Error(Session&)>& op) {
  if (state_->Closed()) return state_->Why();
  return core_->Call(op);
}

core::Error Channel::ExchangeDeclare(const ExchangeParams& params) {
  return Run([&](Session& session) { return session.ExchangeDeclare(number_, params); });
}

core::Result<std::string> Channel::QueueDeclare(const QueueParams& params) {
  return detail::CallForResult<std::string>([this](const auto& op) { return Run(op); }, [&](Session& session) { return session.QueueDeclare(number_, params); });
}

core::Error Channel::QueueBind(std::string_view queue, std::string_view key, std::string_view exchange,
                               const Table& args) {
  return Run([&](Session& session) { return session.QueueBind(number_, queue, key, exchange, args); });
}

core::Error Channel::Qos(std::uint16_t prefetch_count, std::uint32_t prefetch_size, bool global) {
  return Run([&](Session& session) { return session.Qos(number_, prefetch_count, prefetch_size, global); });
}

core::Error Channel::Publish(std::string_view exchange, std::string_view key, bool mandatory, bool immediate,
                             const Publishing& message) {
  return Run(
      [&](Session& session) { return session.Publish(number_, exchange, key, mandatory, immediate, message); });
}

core::Error Channel::PublishBatch(std::string_view exchange, std::string_view key, bool mandatory,
                                  const std::vector<std::string_view>& bodies) {
  return Run([&](Session& session) { return session.PublishBatch(number_, exchange, key, mandatory, bodies); });
}

core::Error Channel::Confirm(ConfirmHandlers handlers) {
  return Run([&](Session& session) { return session.ConfirmSelect(number_, std::move(handlers)); });
}

core::Result<Consumer> Channel::Consume(std::string_view queue, std::string_view consumer, bool auto_ack,
                                        bool exclusive, bool no_local, const Table& args) {
  std::weak_ptr<Channel> self = weak_from_this();
  return detail::CallForResult<Consumer>([this](const auto& op) { return Run(op); }, [&](Session& session) {
    return session.Consume(number_, self, queue, consumer, auto_ack, exclusive, no_local, args);
  });
}

core::Error Channel::Cancel(std::string_view consumer) {
  return Run([&](Session& session) { return session.Cancel(number_, consumer); });
}

core::Error Channel::Ack(std::uint64_t delivery_tag, bool multiple) {
  return Run([&](Session& session) { return session.Ack(number_, delivery_tag, multiple); });
}

core::Error Channel::Nack(std::uint64_t delivery_tag, bool multiple, bool requeue) {
  return Run([&](Session& session) { return session.Nack(number_, delivery_tag, multiple, requeue); });
}

core::Error Channel::Close() {
  return Run([&](Session& session) { return session.CloseChannel(number_); });
}

}  // namespace amqp
