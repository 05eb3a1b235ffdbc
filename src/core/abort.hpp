#pragma once

#include <stdexcept>
#include <string>

namespace core {

// An abort: the unwinding of a task for a programming error or a start-up
// failure. Task groups, the shutdown coordinator and the HTTP layer catch it.
class Abort : public std::runtime_error {
 public:
  explicit Abort(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace core
