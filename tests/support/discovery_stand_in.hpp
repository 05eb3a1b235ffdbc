#pragma once
// A stand-in for the platform's discovery service, on our own HTTP server: it
// keeps registrations, answers heartbeats, lookups and listings on the paths
// the discovery client uses, and can be told to answer a path with a status
// of the test's choosing.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http_test_client.hpp"

namespace http::testing {

class DiscoveryStandIn {
 public:
  DiscoveryStandIn();

  // "http://127.0.0.1:<port>".
  std::string Address() const;
  // Makes a service known to lookups without a registration.
  void AddService(const std::string& name, const std::string& back_url);
  // The same, the service moving: successive lookups find it at these
  // addresses in turn, and at the last one from then on.
  void AddService(const std::string& name, std::vector<std::string> back_urls);
  // Answers requests with this method and path (no query) with the status and body.
  void Answer(const std::string& method, const std::string& path, int status, std::string body = {});
  // Back to the stand-in's own answers.
  void ClearAnswers();
  std::vector<Request> Seen() const;
  // The bodies of the registrations received, in order.
  std::vector<std::string> Registrations() const;

 private:
  struct Service {
    std::uint64_t id;
    std::string name;
    std::string back_url;
    std::deque<std::string> later_back_urls;  // for the lookups to come, in turn
  };

  void Serve(RequestContext& c);
  std::pair<int, std::string> Respond(const Request& request);
  std::string Entry(const Service& service) const;

  mutable std::mutex mu_;
  std::vector<Request> seen_;
  std::vector<std::string> registrations_;
  std::map<std::string, Service> services_;  // by name
  std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> answers_;
  std::uint64_t next_id_ = 1;
  RunningServer server_;
};

}  // namespace http::testing
