/*
 * Runs the program as a child process with a folder, port and settings of its own, and reads its
 * log lines back for the tests. The constructor lays the settings over one another, starts the
 * process and waits until it says it listens. LogLines then polls the output gathered so far, and
 * Field cuts one value out of a line found that way. The destructor lets go of the process before
 * it removes the folder.
 */
#include "running_service.hpp"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace testsupport {

RunningService::RunningService(std::map<std::string, std::string> env, int port, std::vector<std::string> launcher)
    : port_(port) {
  static int counter = 0;
  // The process ID keeps test programs running side by side apart, the counter the services within
  // one of them.
  dir_ = std::filesystem::temp_directory_path() /
         ("service-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
  std::filesystem::create_directories(dir_);
  // A launcher may run the program as another user: the log goes here.
  std::filesystem::permissions(dir_, std::filesystem::perms::all);
  ProcessOptions options;
  std::string program = DATABASE_ORACLE_BINARY;
  if (!launcher.empty()) {
    program = launcher.front();
    options.args.assign(launcher.begin() + 1, launcher.end());
    options.args.push_back(DATABASE_ORACLE_BINARY);
  }
  options.args.push_back("run");
  options.env["TESSARONYX_PLUGIN_ORACLE_HTTP_PORT"] = std::to_string(port_);
  options.env["TESSARONYX_PLUGIN_ORACLE_LOG_PATH"] = (dir_ / "service.log").string();
  // Nobody learns of a test's service from a registry: its stop need not wait for them.
  options.env["TESSARONYX_PLUGIN_ORACLE_STOP_DELAY"] = "0";
  if (auto db = TestDatabaseFromEnvironment()) {
    options.env["TESSARONYX_PLUGIN_ORACLE_DATABASE_ODBC_CONNECTION"] = db->odbc_template;
    options.env["TESSARONYX_PLUGIN_ORACLE_DATABASE_SESSION_STATEMENT"] = db->session_statement;
  }
  // The test broker, to which the service ships its log lines once registered.
  for (const char* setting : {"HOST", "PORT", "USER", "PASSWORD"}) {
    if (const char* value = std::getenv((std::string("ORACLE_TEST_AMQP_") + setting).c_str())) {
      options.env[std::string("TESSARONYX_PLUGIN_ORACLE_RABBIT_MQ_") + setting] = value;
    }
  }
  // Comes last, so that a test's own settings win over the defaults above, such as a longer stop
  // delay.
  for (auto& [name, value] : env) options.env[name] = value;
  process_ = std::make_unique<Process>(program, options);
  // A failed start is only remembered here, since some tests expect it.
  listening_ = process_->WaitForOutput("HTTP server listening on");
}

RunningService::~RunningService() {
  process_.reset();
  std::filesystem::remove_all(dir_);
}

std::vector<std::string> RunningService::LogLines(const std::string& text, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + http::testing::kPatience;
  for (;;) {
    std::vector<std::string> lines;
    std::istringstream in(process_->OutputSoFar());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    // Checked after the scan, so the output is read at least once; a count of 0 returns without
    // waiting.
    if (lines.size() >= count || std::chrono::steady_clock::now() > until) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string RunningService::Field(const std::string& line, const std::string& key) {
  // The space in front keeps a key from matching the end of a longer one.
  const std::string marker = " " + key + "=";
  const auto at = line.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  if (line[start] == '"') return line.substr(start + 1, line.find('"', start + 1) - start - 1);
  return line.substr(start, line.find(' ', start) - start);
}

}  // namespace testsupport
