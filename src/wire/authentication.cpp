#include "wire/authentication.hpp"

#include "json/base64.hpp"
#include "json/codec.hpp"

namespace wire {

std::string ToBase64(const AuthenticationInfo& info) {
  std::string compact;
  // Holds no double or time: writing cannot fail.
  (void)json::Write(compact, info);
  std::string encoded;
  json::AppendBase64(encoded, {reinterpret_cast<const std::uint8_t*>(compact.data()), compact.size()});
  return encoded;
}

std::optional<AuthenticationInfo> MustGetAuthenticatedInfo(const core::Context& ctx) {
  if (const AuthenticationInfo* info = ctx.Value(kAuthenticationInfoKey)) return *info;
  return std::nullopt;
}

std::string MustGetAuthenticatedInfoAsBase64(const core::Context& ctx) {
  const std::optional<AuthenticationInfo> info = MustGetAuthenticatedInfo(ctx);
  return info ? ToBase64(*info) : std::string();
}

}  // namespace wire
