#include "metrics/request_labels.hpp"

#include <array>

namespace metrics {

namespace {

struct MethodNames {
  std::string_view upper;
  std::string_view lower;
};

constexpr std::array<MethodNames, 10> kMethods = {{
    {"GET", "get"},
    {"PUT", "put"},
    {"POST", "post"},
    {"HEAD", "head"},
    {"PATCH", "patch"},
    {"TRACE", "trace"},
    {"DELETE", "delete"},
    {"NOTIFY", "notify"},
    {"CONNECT", "connect"},
    {"OPTIONS", "options"},
}};

}  // namespace

std::string SanitizeMethod(std::string_view method) {
  for (const MethodNames& names : kMethods) {
    if (method == names.upper || method == names.lower) return std::string(names.lower);
  }
  return "unknown";
}

std::string SanitizeCode(int status) {
  if (status == 0) return "200";
  if (status >= 100 && status <= 599) return std::to_string(status);
  return "unknown";
}

std::int64_t ApproximateRequestSize(const http::Request& request) {
  std::uint64_t size = request.target.size() + request.method.size() + request.proto.size() + request.host.size();
  for (const http::HeaderField& field : request.headers) size += field.name.size() + field.value.size();
  if (request.content_length) size += *request.content_length;
  return static_cast<std::int64_t>(size);
}

}  // namespace metrics
