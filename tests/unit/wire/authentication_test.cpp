#include "wire/authentication.hpp"

#include <gtest/gtest.h>

namespace wire {
namespace {

TEST(AuthenticationInfo, ToBase64OfCompactJson) {
  // {"id":7,"username":"a\u003cb","shared":true}
  EXPECT_EQ(ToBase64({7, "a<b", true}), "eyJpZCI6NywidXNlcm5hbWUiOiJhXHUwMDNjYiIsInNoYXJlZCI6dHJ1ZX0=");
  // {"id":18446744073709551615,"username":"","shared":false}
  EXPECT_EQ(ToBase64({18446744073709551615u, "", false}),
            "eyJpZCI6MTg0NDY3NDQwNzM3MDk1NTE2MTUsInVzZXJuYW1lIjoiIiwic2hhcmVkIjpmYWxzZX0=");
}

TEST(AuthenticationInfo, ContextLookups) {
  const core::Context background = core::Context::Background();
  EXPECT_FALSE(MustGetAuthenticatedInfo(background).has_value());
  EXPECT_EQ(MustGetAuthenticatedInfoAsBase64(background), "");

  const core::Context ctx = core::WithValue(background, kAuthenticationInfoKey, AuthenticationInfo{7, "a<b", true});
  const std::optional<AuthenticationInfo> info = MustGetAuthenticatedInfo(ctx);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->id, 7u);
  EXPECT_EQ(info->username, "a<b");
  EXPECT_EQ(MustGetAuthenticatedInfoAsBase64(ctx), ToBase64(*info));
}

}  // namespace
}  // namespace wire
