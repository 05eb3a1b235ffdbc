#include "freezing_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "loopback.hpp"

namespace testsupport {

namespace {

int ConnectTo(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Moves what waits in `from` to `to`; false when either side ended.
bool Forward(int from, int to) {
  char buffer[16 * 1024];
  const ssize_t got = ::recv(from, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (got <= 0) return false;
  for (ssize_t sent = 0; sent < got;) {
    const ssize_t n = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

}  // namespace

FreezingProxy::FreezingProxy(const std::string& target_host, int target_port)
    : target_host_(target_host), target_port_(target_port) {
  listener_ = ListenOnLoopback(&port_, "FreezingProxy");
  if (::pipe(wake_) != 0) {
    ::close(listener_);
    throw std::runtime_error("FreezingProxy: cannot make its pipe");
  }
  loop_ = std::thread([this] { Run(); });
}

FreezingProxy::~FreezingProxy() {
  const char end = 0;
  static_cast<void>(::write(wake_[1], &end, 1));
  loop_.join();
  for (auto [client, server] : pairs_) {
    ::close(client);
    if (server >= 0) ::close(server);
  }
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

int FreezingProxy::Accepted() {
  std::lock_guard lock(mu_);
  return static_cast<int>(pairs_.size());
}

void FreezingProxy::Run() {
  for (;;) {
    std::vector<pollfd> fds{{.fd = wake_[0], .events = POLLIN, .revents = 0},
                            {.fd = listener_, .events = POLLIN, .revents = 0}};
    std::vector<std::pair<int, int>> pairs;
    {
      std::lock_guard lock(mu_);
      pairs = pairs_;
    }
    const bool frozen = frozen_;
    if (!frozen) {
      for (auto [client, server] : pairs) {
        if (server < 0) continue;
        fds.push_back({.fd = client, .events = POLLIN, .revents = 0});
        fds.push_back({.fd = server, .events = POLLIN, .revents = 0});
      }
    }
    // Frozen, it looks again now and then only for new connections and the end.
    if (::poll(fds.data(), fds.size(), frozen ? 50 : 20) < 0) return;
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client >= 0) {
        const int server = frozen_ ? -1 : ConnectTo(target_host_, target_port_);
        std::lock_guard lock(mu_);
        pairs_.emplace_back(client, server);
      }
    }
    if (frozen_) continue;
    for (std::size_t i = 2; i + 1 < fds.size(); i += 2) {
      const bool ended = ((fds[i].revents & (POLLIN | POLLHUP)) && !Forward(fds[i].fd, fds[i + 1].fd)) ||
                         ((fds[i + 1].revents & (POLLIN | POLLHUP)) && !Forward(fds[i + 1].fd, fds[i].fd));
      if (!ended) continue;
      // One side ended: both go, as a real connection through the network would.
      std::lock_guard lock(mu_);
      std::erase(pairs_, std::make_pair(fds[i].fd, fds[i + 1].fd));
      ::close(fds[i].fd);
      ::close(fds[i + 1].fd);
    }
  }
}

}  // namespace testsupport
