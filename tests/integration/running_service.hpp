#pragma once
// The real program serving on a free loopback port, with its log in a folder
// of its own and the test database's ODBC template when there is one.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_test_client.hpp"
#include "process.hpp"
#include "test_database.hpp"

namespace testsupport {

class RunningService {
 public:
  // launcher: commands that run the program, each with its arguments and
  // the program last ({"prlimit", "--nproc=100", "--"}); empty: run as it is.
  explicit RunningService(std::map<std::string, std::string> env = {}, int port = FreePort(),
                          std::vector<std::string> launcher = {});
  ~RunningService();

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  Process& process() { return *process_; }
  // True once the program has said it listens.
  bool Listening() const { return listening_; }

  http::testing::Answer Fetch(std::string_view method, std::string_view target, std::string_view body = {},
                              std::string_view extra_headers = {}) const {
    return http::testing::Fetch(port(), method, target, body, extra_headers);
  }

  // Standard output's log lines that contain `text`, once there are `count` of
  // them: lines below error reach standard output up to 50 ms after they were
  // logged. Fewer when they do not come within the tests' patience.
  std::vector<std::string> LogLines(const std::string& text, std::size_t count = 0);
  // The value of `key=` in a log line ("traceId", "logLevel", ...).
  static std::string Field(const std::string& line, const std::string& key);

 private:
  std::filesystem::path dir_;
  int port_;
  std::unique_ptr<Process> process_;
  bool listening_ = false;
};

// Reads the service's output on a thread of its own while it lives, so that
// the service never blocks on a full pipe; nothing else may use the process
// meanwhile.
class KeepDraining {
 public:
  explicit KeepDraining(RunningService& service)
      : thread_([this, &service] {
          while (!done_) {
            service.process().OutputSoFar();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~KeepDraining() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace testsupport
