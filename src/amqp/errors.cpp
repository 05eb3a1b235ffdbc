#include "amqp/errors.hpp"

#include <fmt/format.h>

namespace amqp {

std::string Exception::Text() const { return fmt::format("Exception ({}) Reason: \"{}\"", code_, reason_); }

core::Error NewException(int code, std::string reason) {
  return core::Error(std::make_shared<const Exception>(code, std::move(reason)));
}

const core::Error& ErrClosed() {
  static const core::Error err = core::NewError("channel/connection is not open");
  return err;
}

}  // namespace amqp
