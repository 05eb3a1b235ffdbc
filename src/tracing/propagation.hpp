#pragma once
// The process-wide propagator: W3C Trace Context ("traceparent",
// "tracestate") followed by W3C Baggage ("baggage"). Servers extract a
// caller's context from the request headers; clients and publishers inject
// the current one into theirs. Header names are passed in lower case.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/context.hpp"

namespace tracing {

class HeaderGetter {
 public:
  virtual ~HeaderGetter() = default;
  // The value of the header, repeated fields joined with ","; empty when absent.
  virtual std::string Get(std::string_view name) const = 0;
};

class HeaderSetter {
 public:
  virtual ~HeaderSetter() = default;
  // Replaces any value the header had.
  virtual void Set(std::string_view name, std::string_view value) = 0;
};

using HeaderMap = std::map<std::string, std::string, std::less<>>;

// Headers kept in a map, for message headers and tests.
class HeaderMapCarrier final : public HeaderGetter, public HeaderSetter {
 public:
  explicit HeaderMapCarrier(HeaderMap& headers) : headers_(headers) {}
  std::string Get(std::string_view name) const override;
  void Set(std::string_view name, std::string_view value) override;

 private:
  HeaderMap& headers_;
};

// A child of ctx holding the caller's remote span context when "traceparent"
// is valid (with its "tracestate", when that parses), and the caller's baggage
// when it has valid members. An invalid traceparent is ignored: the span
// context ctx already holds, if any, stays the parent of what starts next.
core::Context Extract(const core::Context& ctx, const HeaderGetter& headers);

// Writes the headers of the span context and the baggage of ctx; writes no
// trace headers when ctx holds no valid span context, no "tracestate" when it
// is empty and no "baggage" without members.
void Inject(const core::Context& ctx, HeaderSetter& headers);

}  // namespace tracing
