#include "http/failure_cause.hpp"

#include <any>

#include "http/request_context.hpp"

namespace http {
namespace {

constexpr std::string_view kFailureCauseKey = "http.failure_cause";

}  // namespace

std::string_view FailureCauseName(FailureCause cause) {
  switch (cause) {
    case FailureCause::kService: return "service";
    case FailureCause::kDatabase: return "database";
  }
  return "service";
}

void RecordFailureCause(RequestContext& c, FailureCause cause) { c.Set(std::string(kFailureCauseKey), cause); }

FailureCause RecordedFailureCause(const RequestContext& c) {
  const std::any* recorded = c.Get(kFailureCauseKey);
  if (recorded == nullptr) return FailureCause::kService;
  return std::any_cast<FailureCause>(*recorded);
}

}  // namespace http
