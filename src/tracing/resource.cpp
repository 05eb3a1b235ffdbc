#include "tracing/resource.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "tracing/header_text.hpp"

namespace tracing {
namespace {

constexpr std::string_view kSdkName = "database-oracle-tracing";
constexpr std::string_view kSdkLanguage = "cpp";
constexpr std::string_view kSdkVersion = "1.0.0";
constexpr std::string_view kDefaultServiceVersion = "1.0.0";

// Failures that must not stop the program but should not go unseen either.
void ReportError(const core::Error& err) { fmt::print(stderr, "{}\n", err); }

Resource SdkResource() {
  Resource sdk;
  sdk.attributes.emplace("telemetry.sdk.name", kSdkName);
  sdk.attributes.emplace("telemetry.sdk.language", kSdkLanguage);
  sdk.attributes.emplace("telemetry.sdk.version", kSdkVersion);
  sdk.attributes.emplace("service.name", fmt::format("unknown_service:{}", program_invocation_short_name));
  return sdk;
}

// OTEL_RESOURCE_ATTRIBUTES holds key=value pairs separated by commas, values
// percent-encoded; OTEL_SERVICE_NAME wins over a service.name given there.
Resource EnvironmentResource() {
  Resource env;
  const char* list = std::getenv("OTEL_RESOURCE_ATTRIBUTES");
  if (list && !core::Trim(list, core::kBlanks).empty()) {
    std::vector<std::string> malformed;
    detail::ForEachPiece(list, ',', [&](std::string_view pair) {
      const std::size_t equals = pair.find('=');
      const std::string_view key = equals == std::string_view::npos ? "" : core::Trim(pair.substr(0, equals), core::kBlanks);
      std::optional<std::string> value;
      if (!key.empty()) value = detail::PercentDecode(core::Trim(pair.substr(equals + 1), core::kBlanks));
      if (!value) {
        malformed.push_back(fmt::format("\"{}\"", pair));
        return;
      }
      env.attributes.insert_or_assign(std::string(key), std::move(*value));
    });
    if (!malformed.empty()) {
      ReportError(core::Errorf("tracing resource NewResource OTEL_RESOURCE_ATTRIBUTES failed: malformed pairs {}",
                               fmt::join(malformed, ", ")));
    }
  }
  const char* service_name = std::getenv("OTEL_SERVICE_NAME");
  if (service_name && *service_name) env.attributes.insert_or_assign("service.name", service_name);
  return env;
}

// The overlay's attributes win; so does its schema, when it declares one.
Resource Merge(Resource base, const Resource& overlay) {
  for (const auto& [key, value] : overlay.attributes) base.attributes.insert_or_assign(key, value);
  if (!overlay.schema_url.empty()) base.schema_url = overlay.schema_url;
  return base;
}

}  // namespace

Resource DefaultResource() { return Merge(SdkResource(), EnvironmentResource()); }

Resource NewResource(std::string_view service_name, std::string_view service_version) {
  Resource service;
  service.attributes.emplace("service.name", service_name);
  service.attributes.emplace("service.version", service_version.empty() ? kDefaultServiceVersion : service_version);
  service.schema_url = kSchemaUrl;
  return Merge(DefaultResource(), service);
}

}  // namespace tracing
