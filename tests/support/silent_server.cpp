#include "silent_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "loopback.hpp"

namespace testsupport {

SilentServer::SilentServer(std::function<void()> on_accept) : on_accept_(std::move(on_accept)) {
  listener_ = ListenOnLoopback(&port_, "SilentServer");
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
