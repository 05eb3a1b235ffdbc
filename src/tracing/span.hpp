#pragma once
// A span: one timed operation of a trace. Nothing is exported, so a span lives
// only while something holds it; its attributes and status serve whoever reads
// them in the process. Safe to use from several tasks at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.hpp"
#include "tracing/span_context.hpp"

namespace tracing {

enum class SpanKind { kInternal, kServer, kClient };

enum class StatusCode { kUnset, kOk, kError };

struct Status {
  StatusCode code = StatusCode::kUnset;
  std::string description;  // only for kError
};

using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;
using Attribute = std::pair<std::string, AttributeValue>;

class Span {
 public:
  Span(std::string name, SpanKind kind, SpanContext parent, SpanContext own);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const std::string& Name() const { return name_; }
  SpanKind Kind() const { return kind_; }
  // The span's own identity, as stored in the contexts it starts.
  const SpanContext& Context() const { return own_; }
  // The span it continues; not valid for a root span.
  const SpanContext& Parent() const { return parent_; }

  // An unsampled span records nothing: attributes and status are ignored.
  bool IsRecording() const { return own_.Sampled(); }

  // Replaces the value of an attribute of the same key. Ignored after End().
  void SetAttribute(std::string key, AttributeValue value);
  std::vector<Attribute> Attributes() const;

  // kOk is final; kUnset changes nothing; the description is kept for kError
  // only. Ignored after End().
  void SetStatus(StatusCode code, std::string_view description = {});
  Status GetStatus() const;

  // Idempotent; the span changes no more afterwards.
  void End();
  bool Ended() const;

 private:
  const std::string name_;
  const SpanKind kind_;
  const SpanContext parent_;
  const SpanContext own_;

  mutable std::mutex mu_;
  std::vector<Attribute> attributes_;
  Status status_;
  bool ended_ = false;
};

// The span started on ctx or one of its ancestors, or nullptr when the
// nearest span context of ctx was not started in this process (extracted from
// a caller) or there is none.
std::shared_ptr<Span> SpanFrom(const core::Context& ctx);

}  // namespace tracing
