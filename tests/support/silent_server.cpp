#include "silent_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

SilentServer::SilentServer(std::function<void()> on_accept) : on_accept_(std::move(on_accept)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // A long backlog: many clients may knock at once, and each must be accepted to hang.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 1024) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("SilentServer: cannot listen on the loopback");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
      {
        std::lock_guard lock(mu_);
        accepted_.push_back(fd);
      }
      if (on_accept_) on_accept_();
    }
  });
}

SilentServer::~SilentServer() {
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  for (int fd : accepted_) ::close(fd);
  ::close(listener_);
}

int SilentServer::Accepted() {
  std::lock_guard lock(mu_);
  return static_cast<int>(accepted_.size());
}

}  // namespace testsupport
