#include "remote/service_url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace remote {
namespace {

using ::testing::StartsWith;

TEST(WithPath, ReplacesThePathAndKeepsTheRestOfTheAddress) {
  struct Case {
    std::string address;
    std::string path;
    std::string url;
  };
  const Case cases[] = {
      {"http://127.0.0.1:6011", "/api/module/v1/discovery", "http://127.0.0.1:6011/api/module/v1/discovery"},
      {"http://host/base/ignored/", "/metrics", "http://host/metrics"},
      {"https://user:pw@host:8443/x?tenant=a", "/api/v1/discovery/a",
       "https://user:pw@host:8443/api/v1/discovery/a?tenant=a"},
      {"http://[::1]:6011", "/api/v1/discovery/id with space", "http://[::1]:6011/api/v1/discovery/id%20with%20space"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithPath(c.address, c.path).value(), c.url) << c.address;

  for (const char* address : {"", "127.0.0.1:6011/x", "not a url"}) {
    core::Result<std::string> url = WithPath(address, "/metrics");
    ASSERT_FALSE(url) << address;
    EXPECT_THAT(url.error().Text(), StartsWith(std::string("the address ") + address + " is not a URL"));
  }
}

TEST(JoinPath, CleansRepeatedSlashesAndDotSegments) {
  EXPECT_EQ(JoinPath("/api/v1/discovery", "file-storage"), "/api/v1/discovery/file-storage");
  EXPECT_EQ(JoinPath("/api/v1/discovery", "a//./b/"), "/api/v1/discovery/a/b");
  EXPECT_EQ(JoinPath("/api/v1/discovery", "x/../file-storage"), "/api/v1/discovery/file-storage");
  EXPECT_EQ(JoinPath("/api/v1/discovery", "../../../.."), "/");
  EXPECT_EQ(JoinPath("/api/v1/discovery", ""), "/api/v1/discovery");
}

TEST(WithPathAndQuery, SortsTheParametersByNameAndEncodesThemAsAFormWould) {
  EXPECT_EQ(WithPathAndQuery("http://h", "/api/v1/discovery", {}).value(), "http://h/api/v1/discovery");
  // The address's own parameters join the added ones; repeated names keep their order.
  EXPECT_EQ(WithPathAndQuery("http://h/?zone=eu+west&type=x", "/api/v1/discovery",
                             {{"type", "a&b"}, {"limit", "10"}, {"type", "ü"}})
                .value(),
            "http://h/api/v1/discovery?limit=10&type=x&type=a%26b&type=%C3%BC&zone=eu+west");
}

}  // namespace
}  // namespace remote
