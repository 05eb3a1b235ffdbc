#pragma once
// A server on a free loopback port that accepts connections and never says a
// word: a database host that hangs, a firewall that swallows the answers.

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class SilentServer {
 public:
  // on_accept runs on the server's thread for every connection it accepts.
  // Throws when it cannot listen.
  explicit SilentServer(std::function<void()> on_accept = {});
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  // Closing the connections lets a waiting client fail and end.
  ~SilentServer();

  int port() const { return port_; }
  // Connections accepted so far.
  int Accepted();

 private:
  std::function<void()> on_accept_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> accepted_;
};

}  // namespace testsupport
