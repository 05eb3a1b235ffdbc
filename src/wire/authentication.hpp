#pragma once
// The caller's identity, as stored in a context by the platform's
// authentication layer. Nothing in this service stores it, so both lookups
// report absence here.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/context.hpp"
#include "json/fields.hpp"

namespace wire {

struct AuthenticationInfo {
  std::uint64_t id = 0;
  std::string username;
  bool shared = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"id", &AuthenticationInfo::id},
                      json::Field{"username", &AuthenticationInfo::username},
                      json::Field{"shared", &AuthenticationInfo::shared}};
  }
};

// The context key "authenticationInfo".
inline const core::ContextKey<AuthenticationInfo> kAuthenticationInfoKey;

// Compact JSON {"id":..,"username":..,"shared":..} in standard Base64 with padding.
std::string ToBase64(const AuthenticationInfo& info);

// The identity stored in ctx, or nothing.
std::optional<AuthenticationInfo> MustGetAuthenticatedInfo(const core::Context& ctx);
// ToBase64 of the identity stored in ctx, or empty text.
std::string MustGetAuthenticatedInfoAsBase64(const core::Context& ctx);

}  // namespace wire
