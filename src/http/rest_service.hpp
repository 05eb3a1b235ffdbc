#pragma once
// The request service: binds a request into a record (decode, sanitise,
// validate) and turns any error into the uniform error answer.

#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "http/failure_cause.hpp"
#include "http/request_context.hpp"
#include "http/validation.hpp"
#include "json/codec.hpp"

namespace http {

class RestService {
 public:
  // classify: whose fault an error answered with 5xx is (see failure_cause.hpp);
  // none: every such error is the service's.
  explicit RestService(FailureClassifier classify = {}) : classify_(std::move(classify)) {}

  // Decodes the JSON body into the record, then Sanitize, then Validate.
  template <typename T>
  core::Error Bind(RequestContext& c, T& target) const {
    if (core::Error err = json::Read(c.request().body, target)) {
      return core::Wrap("rest_service service Bind ShouldBindWith failed", err);
    }
    if (core::Error err = Sanitize(c.ctx(), target)) return core::Wrap("rest_service service Bind Sanitize failed", err);
    if (core::Error err = Validate(c.ctx(), target)) return core::Wrap("rest_service service Bind Validate failed", err);
    return {};
  }

  // Fills the record from the route's path parameters (T::UriFields(): a
  // tuple of UriField), then Sanitize, then Validate.
  template <typename T>
  core::Error BindUri(RequestContext& c, T& target) const {
    std::apply([&](const auto&... field) { ((target.*(field.member) = std::string(c.Param(field.name))), ...); },
               T::UriFields());
    if (core::Error err = Sanitize(c.ctx(), target)) {
      return core::Wrap("rest_service service BindUri Sanitize failed", err);
    }
    if (core::Error err = Validate(c.ctx(), target)) {
      return core::Wrap("rest_service service BindUri Validate failed", err);
    }
    return {};
  }

  // Applies the records' modifiers; no record of this service carries any.
  template <typename T>
  core::Error Sanitize(const core::Context&, T&) const {
    return {};
  }

  // Checks the record's field rules: a "validation error" service error with
  // the failed rules by field path, or a "bad request" one when the rules
  // themselves cannot be applied.
  template <typename T>
  core::Error Validate(const core::Context&, const T& target) const {
    if constexpr (HasValidationChecks<T>) {
      return ValidationFailure(CheckFields(target.ValidationChecks()));
    } else {
      return {};
    }
  }

  // Logs the error and answers it: the service error found in its chain
  // decides the status and body; any other error is the internal error (500).
  // The cause of a 5xx is recorded for the request metrics. Stops the
  // handler chain.
  void ResponseError(RequestContext& c, const core::Error& err) const;

 private:
  static core::Error ValidationFailure(core::Result<wire::ValidationErrors> failures);

  const FailureClassifier classify_;
};

// A path parameter a record is filled from by BindUri.
template <typename T>
struct UriField {
  std::string_view name;
  std::string T::*member;
};

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Answers 200 (or `status`) with the record as JSON; a record that cannot be
// written is answered through ResponseError.
template <typename T>
void WriteJsonAnswer(const RestService& rest, RequestContext& c, const T& record,
                     json::WriteOptions options = {}) {
  std::string body;
  if (core::Error err = json::Write(body, record, options)) {
    rest.ResponseError(c, core::Wrap("rest_service WriteJson failed", err));
    return;
  }
  c.Data(200, kJsonContentType, body);
}

}  // namespace http
