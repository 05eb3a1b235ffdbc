#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace core {

// An abort: the unwinding of a task for a programming error or a start-up
// failure. Task groups, the shutdown coordinator and the HTTP layer catch it.
class Abort : public std::runtime_error {
 public:
  explicit Abort(const std::string& message) : std::runtime_error(message) {}
};

// The text of a caught fault: what() of an exception, or "unknown fault".
inline std::string FaultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace core
