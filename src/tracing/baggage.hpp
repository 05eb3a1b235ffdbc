#pragma once
// W3C Baggage: caller-supplied key/value pairs that travel with a request in
// the "baggage" header, carried in a Context beside the span context.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"

namespace tracing {

struct BaggageProperty {
  std::string key;
  std::optional<std::string> value;  // as received; absent for a bare key
};

struct BaggageMember {
  std::string key;
  std::string value;  // percent-decoded; invalid UTF-8 replaced by U+FFFD
  std::vector<BaggageProperty> properties;
};

// In header order; a key may repeat.
using Baggage = std::vector<BaggageMember>;

inline constexpr std::size_t kMaxBaggageMembers = 180;
inline constexpr std::size_t kMaxBaggageBytes = 8192;

// The valid members of a baggage header value. Members that break the header
// grammar (key, value or property) are dropped, and so is every member that
// would take the baggage past kMaxBaggageMembers or past kMaxBaggageBytes as
// FormatBaggage writes it.
Baggage ParseBaggage(std::string_view value);

// The header value: values percent-encoded, properties as received.
std::string FormatBaggage(const Baggage& baggage);

// The baggage stored in ctx, or nullptr.
const Baggage* BaggageFrom(const core::Context& ctx);
core::Context WithBaggage(const core::Context& parent, Baggage baggage);

}  // namespace tracing
