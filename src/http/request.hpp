#pragma once
// A request as the server received it. Bodies are mostly small JSON
// documents, which the server reads whole before any handler runs; a route
// that streams its body (an upload) gets it through RequestContext::Body()
// instead, and `body` stays empty.

#include <cstdint>
#include <optional>
#include <string>

#include "http/headers.hpp"

namespace http {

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
};

}  // namespace http
