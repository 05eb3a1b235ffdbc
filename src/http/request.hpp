#pragma once
// A request as the server received it. Bodies are mostly small JSON
// documents, which the server reads whole before any handler runs; a route
// that streams its body (an upload) gets it through RequestContext::Body()
// instead, and `body` stays empty.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/headers.hpp"

namespace http {

struct Route;
using PathParams = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;     // as received: path and query, still percent-encoded
  std::string path;       // the decoded path; routes match against it
  std::string raw_query;  // the part after "?", still encoded; empty without one
  std::string proto;      // "HTTP/1.1" or "HTTP/1.0"
  // The Host header is kept here and not among `headers`, so that a request's
  // size is its header fields plus the host, each counted once.
  std::string host;
  Headers headers;
  std::string body;
  std::optional<std::uint64_t> content_length;  // when the request declares one
  std::string remote_address;                   // "ip:port" of the client

  // What the router found when it was first asked about the request (the
  // server asks before the handlers run), so that it looks the route up once.
  struct Match {
    const Route* route = nullptr;  // none: no route matches
    PathParams params;
  };
  std::optional<Match> match;
};

}  // namespace http
