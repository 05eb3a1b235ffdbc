#include "amqp/client_connection.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include "amqp/codec.hpp"
#include "amqp/session.hpp"

namespace amqp {
namespace {

// Frames of the largest size the broker offers by default.
constexpr int kFrameMax = 131072;

timeval Timeval(std::chrono::seconds span) { return timeval{static_cast<time_t>(span.count()), 0}; }

// A logged-in connection, or why not (never with the password in it).
core::Result<amqp_connection_state_t> Login(const BrokerAddress& address, const DialSettings& settings) {
  auto port = address.PortNumber();
  if (!port) return port.error();
  amqp_connection_state_t connection = amqp_new_connection();
  if (!connection) return core::NewError("out of memory");
  auto fail = [connection](core::Error err) -> core::Result<amqp_connection_state_t> {
    amqp_destroy_connection(connection);
    return err;
  };
  amqp_socket_t* socket = amqp_tcp_socket_new(connection);
  if (!socket) return fail(core::NewError("cannot make a socket"));
  timeval dial_timeout = Timeval(settings.dial_timeout);
  amqp_set_handshake_timeout(connection, &dial_timeout);
  amqp_set_rpc_timeout(connection, &dial_timeout);
  if (int status = amqp_socket_open_noblock(socket, address.host.c_str(), *port, &dial_timeout)) {
    return fail(core::NewError(amqp_error_string2(status)));
  }
  const std::string vhost = address.VirtualHost();
  const amqp_rpc_reply_t reply =
      amqp_login(connection, vhost.c_str(), 0, kFrameMax, static_cast<int>(settings.heartbeat.count()),
                 AMQP_SASL_METHOD_PLAIN, address.user.c_str(), address.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return fail(detail::ReplyError(reply));
  return connection;
}

}  // namespace

core::Result<std::shared_ptr<ClientConnection>> ClientConnection::Dial(const BrokerAddress& address,
                                                                      const DialSettings& settings) {
  auto connection = Login(address, settings);
  if (!connection) return core::Wrap("dial " + address.Redacted(), connection.error());
  auto core = std::make_shared<detail::ConnectionCore>();
  std::thread thread([core, state = *connection] {
    detail::Session session(state, core);
    session.Run();
  });
  return std::shared_ptr<ClientConnection>(new ClientConnection(std::move(core), std::move(thread)));
}

ClientConnection::ClientConnection(std::shared_ptr<detail::ConnectionCore> core, std::thread thread)
    : core_(std::move(core)), thread_(std::move(thread)) {}

ClientConnection::~ClientConnection() {
  Close();
  thread_.join();
}

core::Result<std::shared_ptr<amqp::Channel>> ClientConnection::Channel() {
  return detail::CallForResult<std::shared_ptr<amqp::Channel>>(
      [this](const std::function<core::Error(detail::Session&)>& op) { return core_->Call(op); },
      [](detail::Session& session) { return session.OpenChannel(); });
}

bool ClientConnection::IsClosed() const { return core_->Ended(); }

std::optional<core::Error> ClientConnection::WaitClosed(const core::Context& ctx) const { return core_->WaitEnded(ctx); }

core::Error ClientConnection::Close() {
  return core_->Call([](detail::Session& session) { return session.CloseConnection(); });
}

}  // namespace amqp
