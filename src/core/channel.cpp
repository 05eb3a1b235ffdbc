#include "core/channel.hpp"

namespace core {

const Error& ChannelClosed() {
  static const Error err = NewError("send on closed channel");
  return err;
}

}  // namespace core
