#pragma once
// The resource: the attributes that describe this process to a tracing
// back end. Nothing is exported, so it is informative only.

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tracing {

inline constexpr std::string_view kSchemaUrl = "https://opentelemetry.io/schemas/1.17.0";

struct Resource {
  std::map<std::string, std::string, std::less<>> attributes;
  std::string schema_url;
};

// The SDK's own attributes (telemetry.sdk.name, .language, .version and
// service.name "unknown_service:<program>"), overlaid by the standard variables
// OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME. Malformed pairs of
// OTEL_RESOURCE_ATTRIBUTES are reported on standard error and left out; the
// well-formed ones are used.
Resource DefaultResource();

// DefaultResource() overlaid by service.name and service.version ("1.0.0" when
// empty), declared against kSchemaUrl.
Resource NewResource(std::string_view service_name, std::string_view service_version);

}  // namespace tracing
