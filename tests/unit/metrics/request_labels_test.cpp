#include "metrics/request_labels.hpp"

#include <gtest/gtest.h>

namespace metrics {
namespace {

TEST(SanitizeMethod, FoldsStandardMethodsWrittenInOneCase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"GET", "get"},         {"get", "get"},         {"PUT", "put"},         {"post", "post"},
      {"HEAD", "head"},       {"patch", "patch"},     {"TRACE", "trace"},     {"DELETE", "delete"},
      {"notify", "notify"},   {"CONNECT", "connect"}, {"OPTIONS", "options"}, {"options", "options"},
      {"Get", "unknown"},     {"pOST", "unknown"},    {"PROPFIND", "unknown"}, {"", "unknown"},
      {"GET ", "unknown"},    {"propfind", "unknown"},
  };
  for (const auto& [method, label] : cases) EXPECT_EQ(SanitizeMethod(method), label) << method;
}

TEST(SanitizeCode, KeepsStatusesOfHttpAndFoldsTheRest) {
  const std::pair<int, std::string_view> cases[] = {
      {0, "200"},       {100, "100"},     {200, "200"},         {404, "404"},         {599, "599"},
      {99, "unknown"},  {600, "unknown"}, {-1, "unknown"},      {1000, "unknown"},
  };
  for (const auto& [status, label] : cases) EXPECT_EQ(SanitizeCode(status), label) << status;
}

TEST(ApproximateRequestSize, CountsUrlMethodProtocolHeadersHostAndDeclaredLength) {
  http::Request bare{.method = "GET", .target = "/a?b=1", .proto = "HTTP/1.1"};

  http::Request with_headers = bare;
  with_headers.host = "example.org";
  with_headers.headers.Add("Accept", "text/plain");
  with_headers.headers.Add("X-Many", "one");
  with_headers.headers.Add("X-Many", "three");

  http::Request with_body = bare;
  with_body.method = "POST";
  with_body.content_length = 1000;

  http::Request declared_empty = bare;
  declared_empty.content_length = 0;

  const std::pair<const http::Request*, std::int64_t> cases[] = {
      {&bare, 6 + 3 + 8},
      {&with_headers, 6 + 3 + 8 + 11 + (6 + 10) + (6 + 3) + (6 + 5)},
      {&with_body, 6 + 4 + 8 + 1000},
      {&declared_empty, 6 + 3 + 8},
  };
  for (const auto& [request, size] : cases) EXPECT_EQ(ApproximateRequestSize(*request), size) << request->method;
}

}  // namespace
}  // namespace metrics
