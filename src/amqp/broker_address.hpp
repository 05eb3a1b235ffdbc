#pragma once
// Where the broker is and who logs in: the settings of rabbit_mq. The URL
// form amqp://user:password@host:port/vhost names a broker in texts, always
// with the password left out, so that no log line or error shows it.

#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace amqp {

struct BrokerAddress {
  std::string user;
  std::string password;
  std::string host;
  std::string port;   // a decimal number, as the settings hold it
  std::string vhost;  // empty: the broker's default virtual host "/"

  // host:port, with an IPv6 host in brackets: [::1]:5672.
  std::string HostPort() const;
  std::string VirtualHost() const { return vhost.empty() ? "/" : vhost; }
  // The URL with "xxxxx" in place of the password.
  std::string Redacted() const;
  core::Result<std::uint16_t> PortNumber() const;
};

}  // namespace amqp
