#include "http/acknowledged.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

// The kernel's own tcp_info, which has the acknowledged byte count; the C
// library's <netinet/tcp.h> declares an older one under the same name, so
// this file alone includes it.
#include <linux/tcp.h>

namespace http {

std::uint64_t AcknowledgedBytes(int fd) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_bytes_acked;
}

}  // namespace http
