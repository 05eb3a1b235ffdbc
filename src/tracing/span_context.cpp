#include "tracing/span_context.hpp"

#include <algorithm>

#include "tracing/span_entry.hpp"

namespace tracing {
namespace {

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

const core::ContextKey<detail::SpanEntry>& detail::SpanEntryKey() {
  static const core::ContextKey<SpanEntry> key;
  return key;
}

bool TraceId::IsValid() const { return AnyNonZero(bytes); }
std::string TraceId::Hex() const { return ToHex(bytes); }
bool SpanId::IsValid() const { return AnyNonZero(bytes); }
std::string SpanId::Hex() const { return ToHex(bytes); }

const SpanContext* SpanContextFrom(const core::Context& ctx) {
  const detail::SpanEntry* entry = ctx.Value(detail::SpanEntryKey());
  return entry ? &entry->span_context : nullptr;
}

core::Context WithSpanContext(const core::Context& parent, SpanContext span) {
  return core::WithValue(parent, detail::SpanEntryKey(), detail::SpanEntry{std::move(span), nullptr});
}

std::string TraceIdText(const core::Context& ctx) {
  const SpanContext* span = SpanContextFrom(ctx);
  return span ? span->trace_id.Hex() : std::string(32, '0');
}

}  // namespace tracing
