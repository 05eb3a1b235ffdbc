#pragma once
// A TCP proxy on a free loopback port in front of a real server, which can be
// made to stop forwarding at any moment: a network that goes silent in the
// middle of a statement (a firewall that drops a connection's packets, a
// host that hangs). Frozen, it keeps every connection open, accepts new ones
// and forwards nothing more, either way, on old or new connections.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class FreezingProxy {
 public:
  // Throws when it cannot listen.
  FreezingProxy(const std::string& target_host, int target_port);
  FreezingProxy(const FreezingProxy&) = delete;
  FreezingProxy& operator=(const FreezingProxy&) = delete;
  // Closes every connection: whatever waits on them then fails.
  ~FreezingProxy();

  int port() const { return port_; }
  void Freeze() { frozen_ = true; }
  // Connections accepted so far, frozen or not.
  int Accepted();

 private:
  void Run();

  std::string target_host_;
  int target_port_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // the pipe that ends the loop
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::mutex mu_;
  std::vector<std::pair<int, int>> pairs_;  // client socket, server socket (-1 when accepted frozen)
  std::thread loop_;
};

}  // namespace testsupport
