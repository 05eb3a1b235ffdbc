#include "tracing/span_context.hpp"

#include <algorithm>

namespace tracing {
namespace {

const core::ContextKey<SpanContext> kSpanContextKey;

template <std::size_t N>
std::string ToHex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (std::size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

template <std::size_t N>
bool AnyNonZero(const std::array<std::uint8_t, N>& bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace

bool TraceId::IsValid() const { return AnyNonZero(bytes); }
std::string TraceId::Hex() const { return ToHex(bytes); }
bool SpanId::IsValid() const { return AnyNonZero(bytes); }
std::string SpanId::Hex() const { return ToHex(bytes); }

const SpanContext* SpanContextFrom(const core::Context& ctx) { return ctx.Value(kSpanContextKey); }

core::Context WithSpanContext(const core::Context& parent, SpanContext span) {
  return core::WithValue(parent, kSpanContextKey, std::move(span));
}

std::string TraceIdText(const core::Context& ctx) {
  const SpanContext* span = SpanContextFrom(ctx);
  return span ? span->trace_id.Hex() : std::string(32, '0');
}

}  // namespace tracing
