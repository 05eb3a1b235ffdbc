#pragma once
// ServiceError: the typed error any layer raises for a failure the caller
// should see. Found again through any number of wrappers (core::As), it
// decides the HTTP status and the error body.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace wire {

using ServiceErrorType = std::string;

inline constexpr const char* kBadRequest = "bad request";
inline constexpr const char* kBadRequestTitle = "Bad request";
inline constexpr const char* kValidationError = "validation error";
inline constexpr const char* kValidationErrorTitle = "Validation request error";
inline constexpr const char* kInternalServerError = "internal server error";
inline constexpr const char* kInternalServerErrorTitle = "Internal server error";
inline constexpr const char* kBadGateway = "bad gateway";
inline constexpr const char* kBadGatewayTitle = "Bad gateway";
inline constexpr const char* kServiceUnavailable = "service unavailable";
inline constexpr const char* kServiceUnavailableTitle = "Service unavailable";

// One failed rule; its namespace is the key it is filed under and is not written.
struct ValidationErrorField {
  std::string key;        // the rule that failed, e.g. required
  std::string condition;  // its parameter, empty when it has none
};

// Failed rules by field path.
using ValidationErrors = std::map<std::string, ValidationErrorField>;

class ServiceError final : public core::ErrorValue {
 public:
  ServiceErrorType type;
  std::string title;
  std::string message;
  int http_code = 0;
  core::Error source;
  std::optional<ValidationErrors> errors;

  // "[type] - title: message, error: source", or without the source part when there is none.
  std::string Text() const override {
    std::string text = "[" + type + "] - " + title + ": " + message;
    if (source) text += ", error: " + source.Text();
    return text;
  }
};

inline core::Error NewServiceError(ServiceErrorType type, std::string title, std::string message, int http_code,
                                   core::Error source = {}, std::optional<ValidationErrors> errors = std::nullopt) {
  auto err = std::make_shared<ServiceError>();
  err->type = std::move(type);
  err->title = std::move(title);
  err->message = std::move(message);
  err->http_code = http_code;
  err->source = std::move(source);
  err->errors = std::move(errors);
  return core::Error(std::move(err));
}

// "bad request" / "Bad request" / 400.
inline core::Error NewBadRequest(std::string message, core::Error source = {}) {
  return NewServiceError(kBadRequest, kBadRequestTitle, std::move(message), 400, std::move(source));
}

// "service unavailable" / "Service unavailable" / 503: refused at once for want
// of room, to be tried again shortly (the answer says so in Retry-After).
inline core::Error NewServiceUnavailable(std::string message, core::Error source = {}) {
  return NewServiceError(kServiceUnavailable, kServiceUnavailableTitle, std::move(message), 503, std::move(source));
}

// "validation error" / "Validation request error" / 400 with the failed rules.
inline core::Error NewValidationError(std::string message, ValidationErrors errors, core::Error source = {}) {
  return NewServiceError(kValidationError, kValidationErrorTitle, std::move(message), 400, std::move(source),
                         std::move(errors));
}

}  // namespace wire
