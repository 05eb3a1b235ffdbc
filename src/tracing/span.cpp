#include "tracing/span.hpp"

#include <algorithm>

#include "tracing/span_entry.hpp"

namespace tracing {

Span::Span(std::string name, SpanKind kind, SpanContext parent, SpanContext own)
    : name_(std::move(name)), kind_(kind), parent_(std::move(parent)), own_(std::move(own)) {}

void Span::SetAttribute(std::string key, AttributeValue value) {
  if (!IsRecording()) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  auto same_key = std::find_if(attributes_.begin(), attributes_.end(),
                               [&](const Attribute& attribute) { return attribute.first == key; });
  if (same_key != attributes_.end()) {
    same_key->second = std::move(value);
  } else {
    attributes_.emplace_back(std::move(key), std::move(value));
  }
}

std::vector<Attribute> Span::Attributes() const {
  std::lock_guard lock(mu_);
  return attributes_;
}

void Span::SetStatus(StatusCode code, std::string_view description) {
  if (!IsRecording() || code == StatusCode::kUnset) return;
  std::lock_guard lock(mu_);
  if (ended_ || status_.code == StatusCode::kOk) return;
  status_.code = code;
  status_.description = code == StatusCode::kError ? std::string(description) : std::string();
}

Status Span::GetStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Span::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

bool Span::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::shared_ptr<Span> SpanFrom(const core::Context& ctx) {
  const detail::SpanEntry* entry = ctx.Value(detail::SpanEntryKey());
  return entry ? entry->span : nullptr;
}

}  // namespace tracing
