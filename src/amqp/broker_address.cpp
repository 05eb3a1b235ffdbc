#include "amqp/broker_address.hpp"

#include <charconv>

#include <fmt/format.h>

namespace amqp {

std::string BrokerAddress::HostPort() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string BrokerAddress::Redacted() const {
  return fmt::format("amqp://{}:xxxxx@{}/{}", user, HostPort(), vhost);
}

core::Result<std::uint16_t> BrokerAddress::PortNumber() const {
  std::uint16_t number = 0;
  const char* end = port.data() + port.size();
  const auto [stop, ec] = std::from_chars(port.data(), end, number);
  if (ec != std::errc() || stop != end || number == 0) return core::Errorf("invalid port \"{}\"", port);
  return number;
}

}  // namespace amqp
