#pragma once
// What the client of a TCP connection has taken of what was sent to it.

#include <cstdint>

namespace http {

// Bytes of the connection on `fd` that the peer has acknowledged so far (it
// acknowledges what reaches its receive buffer, which fills and stays full
// while the client reads nothing); 0 when the system does not tell.
std::uint64_t AcknowledgedBytes(int fd);

}  // namespace http
