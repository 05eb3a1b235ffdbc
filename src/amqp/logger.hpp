#pragma once
// How the broker components log: through a platform-client Logger (the
// system logger in this service), and, for publishers, a text for each
// message published.

#include <functional>
#include <string>

#include "remote/logger.hpp"

namespace amqp {

// What a publisher says about a message it published.
struct LogParams {
  std::string exchange_name;
  std::string key;
};

struct LoggerConfig {
  // None: nothing is written. Must outlive the component.
  const remote::Logger* logger = nullptr;
  // The line after each publication; none: "{exchange key}".
  std::function<std::string(const LogParams&)> formatter;
};

}  // namespace amqp
